// PhpinfoPayload: the PHP runtime description of a "php" socket message.
// Decoded leniently by key (without regard to letter case, unknown keys
// ignored, a value of the wrong kind invalidates the whole description) and
// written back in full inside process groups and the payload's debug section.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_writer.h"

namespace gl {

struct GloameryDynamicTracepointsInfoPayload {
  int64_t EnableWeb = 0;
  int64_t EnableCli = 0;
  int64_t UpdateIntervalSeconds = 0;
};

struct GloameryInfoPayload {
  GloameryDynamicTracepointsInfoPayload DynamicTracepoints;
  int64_t EnableCli = 0;
  int64_t LogSegfaults = 0;
  int64_t SlowSql = 0;
  int64_t Deprecations = 0;
  int64_t Warnings = 0;
  int64_t Notices = 0;
  std::string CollectMode;
  std::string MonitorMode;
  int64_t SampleRate = 0;  // the decoder starts it at -1: -1 when the extension did not say
};

struct PhpIniInfoPayload {
  int64_t OpcacheEnabled = 0;
  int64_t OpcacheMemoryConsumption = 0;
  int64_t OpcacheMaxAcceleratedFiles = 0;
  int64_t OpcacheInternedStringsBuffer = 0;
  std::string DateTimezone;
  int64_t MemoryLimit = 0;
  int64_t MaxExecutionTime = 0;
  int64_t DefaultSocketTimeout = 0;
  int64_t DisplayErrors = 0;
  std::string RealpathCacheSize;
  int64_t OpenBasedirEnabled = 0;
};

struct PhpRuntimePayload {
  int64_t RealpathCacheSize = 0;
  int64_t OpcacheDisabled = 0;
  int64_t OpcacheFull = 0;
  double OpcacheUsedMemory = 0;
  double OpcacheFreeMemory = 0;
  double OpcacheWastedMemory = 0;
  double OpcacheInternedFreeMemory = 0;
  double OpcacheInternedBufferSize = 0;
  double OpcacheNumCachedKeys = 0;
  double OpcacheMaxCachedKeys = 0;
  int64_t OpcacheLastRestartTime = 0;
  int64_t OpcacheOutOfMemoryRestarts = 0;
  int64_t OpcacheManualRestarts = 0;
};

// A text map that remembers whether it was ever set (null on output when not).
using OptionalTextMap = std::optional<std::map<std::string, std::string, std::less<>>>;

struct PhpinfoPayload {
  std::string Service;
  std::string ApiKey;
  std::string Sapi;
  std::string FpmArgs;
  int64_t ProcessId = 0;
  int64_t ParentProcessId = 0;
  OptionalTextMap Extensions;
  GloameryInfoPayload GloameryInfo;
  OptionalTextMap IniDiff;
  PhpIniInfoPayload IniInfo;
  PhpRuntimePayload RuntimeInfo;
  OptionalTextMap ComposerVersions;
  bool IsWebRequest = false;
  std::string RequestType;
};

// The two runtime slots of the daemon: the latest command-line and web
// descriptions ("cli", "web").
struct PhpinfoMap {
  PhpinfoPayload Cli;
  PhpinfoPayload Web;
};

// Decodes the raw JSON of a "php" payload.
Result<PhpinfoPayload> decodePhpinfoPayload(std::string_view json);

void writeJson(json::Writer& w, const PhpinfoPayload& p);
void writeJson(json::Writer& w, const PhpinfoMap& m);

// %+v form: the record with its field names; the API key only anonymized.
void formatValue(std::string& out, const PhpinfoPayload& p, bool withNames);

}  // namespace gl
