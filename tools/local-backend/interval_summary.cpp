// The account of a measurements submission, read the way the backend
// would: the "metadata" part (host facts, debug section) first, then each
// application's part (Base64 -> gzip -> {"<key>": interval}) named in its
// "apps" list, service by service. Anything it cannot read is said in a
// line instead of failing: the tool shows what arrived, whatever it is.
#include "interval_summary.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

namespace gl::localbackend {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string text(element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
}

int64_t number(element e, std::string_view key) {
  int64_t v = 0;
  if (e[key].get(v) == simdjson::SUCCESS) return v;
  uint64_t u = 0;
  return e[key].get(u) == simdjson::SUCCESS ? static_cast<int64_t>(u) : 0;
}

// API keys shortened like the daemon's log does.
std::string shortKey(std::string_view key) {
  if (key.size() <= 10) return std::string(key);
  return std::string(key.substr(0, 4)) + "***" + std::string(key.substr(key.size() - 6));
}

std::string runtime(element phpinfo, std::string_view slot) {
  element d;
  if (phpinfo[slot].get(d) != simdjson::SUCCESS || text(d, "sapi").empty()) return std::string(slot) + " none yet";
  std::string php;
  element ext;
  if (d["extensions"].get(ext) == simdjson::SUCCESS) php = text(ext, "php");
  return format("%s %s, PHP %s, service %s", std::string(slot).c_str(), text(d, "sapi").c_str(), php.c_str(),
                text(d, "service").c_str());
}

void service(std::string& out, std::string_view name, element s) {
  // Every interval starts with an empty "__default" service: not worth a line.
  simdjson::dom::array observations;
  bool observed = s["observations"].get(observations) == simdjson::SUCCESS && observations.size() > 0;
  if (number(s, "requests") == 0 && !observed) return;
  out += format("    service %s: %lld requests, %lld errors\n", std::string(name).c_str(),
                static_cast<long long>(number(s, "requests")), static_cast<long long>(number(s, "errors")));
  struct Op {
    std::string Name;
    int64_t Requests, Avg, P95, Max;
  };
  std::vector<Op> ops;
  object operations;
  if (s["operations"].get(operations) == simdjson::SUCCESS) {
    for (auto [op, o] : operations)
      ops.push_back({std::string(op), number(o, "requests"), number(o, "avg"), number(o, "wt95"), number(o, "max")});
  }
  std::sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.Requests > b.Requests; });
  for (const Op& o : ops) {
    out += format("      %-44s %5lld requests  avg %5lld ms  p95 %5lld ms  max %5lld ms\n", o.Name.c_str(),
                  static_cast<long long>(o.Requests), static_cast<long long>(o.Avg), static_cast<long long>(o.P95),
                  static_cast<long long>(o.Max));
  }
  element primary;
  if (s["process_group"].get(primary) == simdjson::SUCCESS && !primary.is_null()) {
    element group;
    if (primary["process_group"].get(group) == simdjson::SUCCESS)
      out += format("      primary process group %s (%lld traced requests since the daemon started)\n",
                    text(group, "identifier").c_str(),
                    static_cast<long long>(number(primary, "requests")));
  }
  object groups;
  if (s["process_groups"].get(groups) == simdjson::SUCCESS && groups.size() > 0) {
    std::string list;
    for (auto [id, g] : groups) list += (list.empty() ? "" : ", ") + std::string(id);
    out += "      process groups: " + list + "\n";
  }
  if (observed) {
    std::string list;
    for (element o : observations) {
      std::string value = text(o, "value");
      list += (list.empty() ? "" : ", ") + text(o, "type") + "=" + std::to_string(number(o, "state")) +
              (value.empty() ? "" : " (" + value + ")");
    }
    out += "      observations: " + list + "\n";
  }
  simdjson::dom::array errorObservations;
  if (s["error_observations"].get(errorObservations) == simdjson::SUCCESS && errorObservations.size() > 0) {
    std::vector<std::string> keys;
    for (element k : errorObservations) {
      std::string_view v;
      if (k.get(v) == simdjson::SUCCESS) keys.emplace_back(v);
    }
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    out += "      error observations: " + list + "\n";
  }
}

// The transactions ("op") of a list of traces, each once, in the order met.
void addTransactions(simdjson::dom::array traces, std::vector<std::string>& ops) {
  for (element trace : traces) {
    std::string op = text(trace, "op");
    if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.push_back(op);
  }
}

}  // namespace

bool isTraceUpload(const gl::testing::RecordedRequest& req) {
  return req.path == "/api/profile/create/multipart" || req.path == "/api/profile/create";
}

std::string summarizeTraceUpload(const gl::testing::RecordedRequest& req, int64_t& uploadedSinceStart) {
  int64_t traces = 0;
  std::vector<std::string> ops;
  std::vector<std::string> keys;
  if (req.path == "/api/profile/create") {
    simdjson::dom::parser parser;
    element trace;
    if (!req.decodedBody || parser.parse(*req.decodedBody).get(trace) != simdjson::SUCCESS)
      return "-- trace upload: body unreadable\n";
    traces = 1;
    ops.push_back(text(trace, "op"));
    keys.push_back(shortKey(text(trace, "apiKey")));
  } else {
    for (const auto& part : req.parts) {
      if (part.name == "metadata") continue;
      simdjson::dom::parser parser;
      simdjson::dom::array list;
      if (!part.decoded || parser.parse(*part.decoded).get(list) != simdjson::SUCCESS) {
        keys.push_back(shortKey(part.name) + " (part unreadable)");
        continue;
      }
      traces += static_cast<int64_t>(list.size());
      addTransactions(list, ops);
      keys.push_back(shortKey(part.name));
    }
  }
  uploadedSinceStart += traces;
  std::string opList, keyList;
  for (const auto& op : ops) opList += (opList.empty() ? "" : ", ") + op;
  for (const auto& key : keys) keyList += (keyList.empty() ? "" : ", ") + key;
  const bool single = req.path == "/api/profile/create";
  // The lists can be long: appended, not formatted into the fixed buffer.
  return format("-- %lld %s uploaded %s for ", static_cast<long long>(traces), traces == 1 ? "trace" : "traces",
                single ? "at once" : "in a batch") +
         keyList + ": " + opList +
         format(" (%lld traces uploaded since start)\n", static_cast<long long>(uploadedSinceStart));
}

bool isMeasurementsSubmission(const gl::testing::RecordedRequest& req) {
  return req.path == "/api/performance/multipart" && req.part("metadata") != nullptr;
}

std::string summarizeInterval(const gl::testing::RecordedRequest& req, int n) {
  simdjson::dom::parser parser;
  element meta;
  const auto* metadata = req.part("metadata");
  if (!metadata || parser.parse(metadata->content).get(meta) != simdjson::SUCCESS)
    return format("== interval %d: metadata unreadable ==\n", n);
  element debug;
  if (meta["debug"].get(debug) != simdjson::SUCCESS) return format("== interval %d: no debug section ==\n", n);
  std::time_t when = static_cast<std::time_t>(number(meta, "time"));
  char clock[16] = "?";
  if (std::tm tm; localtime_r(&when, &tm)) std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string mid = text(debug, "mid");
  std::string out = format("== interval %d, built at %s: %lld requests from server %s ==\n", n, clock,
                           static_cast<long long>(number(meta, "req")), text(meta, "server").c_str());
  out += format("  host type %s, machine id %s\n", text(debug, "host_type").c_str(),
                mid.empty() ? "(none)" : (mid.substr(0, 12) + "...").c_str());
  element phpinfo;
  if (debug["phpinfo"].get(phpinfo) == simdjson::SUCCESS)
    out += "  runtimes: " + runtime(phpinfo, "web") + "; " + runtime(phpinfo, "cli") + "\n";

  simdjson::dom::array apps;
  if (meta["apps"].get(apps) != simdjson::SUCCESS) return out;
  for (element k : apps) {
    std::string_view key;
    if (k.get(key) != simdjson::SUCCESS) continue;
    const auto* part = req.part(key);
    simdjson::dom::parser appParser;
    element app;  // the part is {"<key>": interval}
    if (!part || !part->decoded || appParser.parse(*part->decoded)[key].get(app) != simdjson::SUCCESS) {
      out += "  application " + shortKey(key) + ": part unreadable\n";
      continue;
    }
    std::string php, extension;
    element vars;
    if (app["vars"].get(vars) == simdjson::SUCCESS) {
      php = text(vars, "php");
      extension = text(vars, "xhpv");
    }
    out += "  application " + shortKey(key);
    if (!php.empty()) out += " (PHP " + php + ", extension " + extension + ")";
    out += "\n";
    object services;
    if (app["services"].get(services) == simdjson::SUCCESS) {
      for (auto [name, s] : services) service(out, name, s);
    }
    object errors;
    if (app["errors"].get(errors) == simdjson::SUCCESS && errors.size() > 0)
      out += format("    %zu aggregated errors\n", errors.size());
  }
  return out;
}

}  // namespace gl::localbackend
