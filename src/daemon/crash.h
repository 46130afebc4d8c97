// The crash report: what the fault handler sends to "/api/crash" after a
// fatal fault, as one JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fault.h"

namespace gl {

namespace json {
class Writer;
}
class HttpSender;

struct Crash {
  std::chrono::system_clock::time_point Time;  // "time": RFC 3339, local time, up to nine fraction digits
  std::string Msg;                             // "msg": the fault line
  std::vector<std::string> Applications;       // "apps": keys of the last configuration answer, [] before one
  std::string Server;                          // "server"
  std::string File;                            // "file"
  int64_t Line = 0;                            // "line"
};

void writeJson(json::Writer& w, const Crash& c);

// "2006-01-02T15:04:05.999999999+07:00" in the local zone: trailing zeros
// of the fraction dropped (no fraction at all when it is 0), "Z" for a zone
// at UTC.
std::string formatRfc3339Local(std::chrono::system_clock::time_point t);

// Builds the Crash for a fault and its line, with the keys of the last
// configuration answer and the configured server name, and sends it with
// one attempt that gives up after a few seconds. Failures are logged at
// level 3 ("Could not submit crash: ..."); without a sender nothing is sent.
void sendCrashReport(HttpSender* sender, const Fault& fault, const std::string& msg,
                     std::vector<std::string> apiKeys);

}  // namespace gl
