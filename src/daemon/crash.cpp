// How the crash report is written and sent: one JSON object, posted once
// with a deadline (sendOnce), never through the retry buffer.
#include "daemon/crash.h"

#include <time.h>

#include "base/config.h"
#include "base/log.h"
#include "transport/http_sender.h"
#include "util/json_writer.h"

namespace gl {
namespace {

// The ending process waits for the report this long at most.
constexpr std::chrono::seconds kCrashReportDeadline{4};

}  // namespace

std::string formatRfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto sinceEpoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local;
  localtime_r(&whole, &local);
  std::string out = sprintf("%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                            local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = sprintf("%09d", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

void writeJson(json::Writer& w, const Crash& c) {
  w.beginObject();
  w.field("time", formatRfc3339Local(c.Time));
  w.field("msg", c.Msg);
  w.key("apps");
  w.beginArray();
  for (const auto& key : c.Applications) w.string(key);
  w.endArray();
  w.field("server", c.Server);
  w.field("file", c.File);
  w.field("line", static_cast<long long>(c.Line));
  w.endObject();
}

void sendCrashReport(HttpSender* sender, const Fault& fault, const std::string& msg,
                     std::vector<std::string> apiKeys) {
  Crash crash{std::chrono::system_clock::now(), msg, std::move(apiKeys), conf.Hostname, fault.File, fault.Line};
  std::string body;
  json::Writer w(body);
  writeJson(w, crash);
  if (!w.ok()) {
    logMsg(3, "Could not marshal JSON: %s", "json: unsupported value");
    return;
  }
  if (sender == nullptr) {
    logMsg(3, "Could not submit crash: %s", "the HTTP sender does not exist yet");
    return;
  }
  auto sent = sender->sendOnce(std::move(body), "/api/crash", {{"Content-Type", "application/json"}},
                               kCrashReportDeadline);
  if (!sent) logMsg(3, "Could not submit crash: %s", sent.error());
}

}  // namespace gl
