// Defaults, lookups and the %+v form of the configuration records.
#include "appconfig/app_config.h"

#include <fmt/format.h>

#include "base/config.h"
#include "base/log.h"
#include "util/text.h"

namespace gl {

// Called again whenever Operations is replaced, or operation() sees that Source no longer matches
// and falls back to searching the sorted map. A late call therefore costs speed, not correctness.
void ApplicationConfig::indexOperations() {
  // Below this, the sorted map's few comparisons cost no more than hashing.
  constexpr size_t kIndexFrom = 16;
  // With 15 transactions or an absent map, an index left from an earlier map is dropped too, which
  // also releases the old map it holds. With 16 the index gets built.
  if (!Operations || Operations->size() < kIndexFrom) {
    OperationsIndex.reset();
    return;
  }
  // Compares the shared pointers, not the contents. That is enough because a map never changes
  // once shared, so the same pointer means the same entries.
  if (OperationsIndex && OperationsIndex->Source == Operations) return;
  auto index = std::make_shared<OperationIndex>();
  index->Source = Operations;
  // The index stores addresses of the map's own values instead of copies. They stay valid because
  // Source keeps the map alive and nothing can insert into or erase from a const map.
  for (const auto& [name, op] : *Operations) index->ByName.try_emplace(name, &op);
  OperationsIndex = std::move(index);
}

// Fields not set here keep their zero values, so IsFetched stays false until an answer is applied.
ApplicationConfig ApplicationConfig::defaults() {
  ApplicationConfig c;
  c.RealtimeEnabled = true;
  c.TransactionDetailsEnabled = true;
  c.MemoryProfilerEnabled = true;
  c.NumKeepTraces = 2;
  c.NumMaxSpans = 1510;
  c.NoSpanSqlHttp = true;
  c.Operations = std::make_shared<const OperationMap>();
  c.Tracepoints = std::make_shared<const TracepointRuleMap>();
  c.Callbacks = std::make_shared<const CallbackMap>();
  c.TracepointsForExtension = std::make_shared<const TracepointConfigMap>();
  c.ServiceConfig = std::make_shared<const ServiceConfigMap>();
  c.InactiveServices = std::make_shared<const FlagMap>();
  c.Features = std::make_shared<const FlagMap>();
  c.TracesBatch = 25;
  c.MaxNumStacktraces = 5;
  c.MinSqlLongQueryTimeMs = 5000;
  c.Lockdown = true;
  c.ExternalHttpRequestMonitoring = true;
  c.ExternalHttpRequestDetails = true;
  return c;
}

// A feature listed as false and one not listed give the same result. isServiceInactive() differs:
// there the key alone counts, whatever its value.
bool ApplicationConfig::feature(std::string_view name) const {
  if (!Features) return false;
  auto it = Features->find(name);
  return it != Features->end() && it->second;
}

// UntilDate is logged but not compared with the clock, so a rule whose date has passed still makes
// this true.
bool ApplicationConfig::hasTracepoints() const {
  if (!Tracepoints) return false;
  if (conf.Debug) {
    for (const auto& [id, rule] : *Tracepoints)
      logMsg(3, "[TracepointStrategy] Tracepoint [%d] Transaction %s Until %s", id, text::cutForLog(rule.Transaction),
             formatTimestamp(rule.UntilDate));
  }
  return !Tracepoints->empty();
}

namespace {

// These two plain overloads win over the template below for the values of FlagMap and IntMap.
// Records such as OperationConfig take the template and end up in their own formatValue.
void appendScalar(std::string& out, bool v) { out += v ? "true" : "false"; }
void appendScalar(std::string& out, int64_t v) { out += fmt::format("{}", v); }
template <class T>
void appendScalar(std::string& out, const T& v) {
  formatValue(out, v, true);
}

// Go's %+v of a map: map[k1:v1 k2:v2], keys in order; an absent map is map[].
template <class M>
void appendMap(std::string& out, const SharedMap<M>& m) {
  out += "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      // The space goes before each entry but the first, so {a: true, b: false} becomes "map[a:true
      // b:false]" and an empty map "map[]", the same text as an absent one.
      if (!first) out += ' ';
      first = false;
      out += fmt::format("{}:", k);
      appendScalar(out, v);
    }
  }
  out += ']';
}

}  // namespace

// Doubled braces are fmt's escape for a literal brace, so Flags 1 and a target of 200 end in
// "Flags:1 ResponseTimeTarget:200}".
void formatValue(std::string& out, const OperationConfig& c, bool) {
  out += fmt::format("{{LastCollected:{} Flags:{} ResponseTimeTarget:{}}}", formatTimestamp(c.LastCollected), c.Flags,
                     c.ResponseTimeTarget);
}

void formatValue(std::string& out, const ServiceConfig& c, bool) {
  out += fmt::format("{{Active:{} ResponseTimeTarget:{}}}", c.Active, c.ResponseTimeTarget);
}

// The text is built in pieces: the first format call opens "&{" and the last one closes it, so a
// new field must go between them. OperationsIndex is not printed, since it only repeats
// Operations.
void formatValue(std::string& out, const ApplicationConfig& c, bool) {
  out += fmt::format(
      "&{{Disabled:{} ErrorsEnabled:{} ErrorsCodeEnabled:{} RealtimeEnabled:{} TransactionDetailsEnabled:{} "
      "TransactionDownstreamEnabled:{} MemoryProfilerEnabled:{} NumKeepTraces:{} NumMaxSpans:{} NoSpanSqlHttp:{} "
      "ShellDetails:{} Operations:",
      c.Disabled, c.ErrorsEnabled, c.ErrorsCodeEnabled, c.RealtimeEnabled, c.TransactionDetailsEnabled,
      c.TransactionDownstreamEnabled, c.MemoryProfilerEnabled, c.NumKeepTraces, c.NumMaxSpans, c.NoSpanSqlHttp,
      c.ShellDetails);
  appendMap(out, c.Operations);
  out += " Tracepoints:";
  appendMap(out, c.Tracepoints);
  out += " Callbacks:";
  appendMap(out, c.Callbacks);
  out += " TracepointsForExtension:";
  appendMap(out, c.TracepointsForExtension);
  out += " ServiceConfig:";
  appendMap(out, c.ServiceConfig);
  out += " Services:";
  appendMap(out, c.Services);
  out += " InactiveServices:";
  appendMap(out, c.InactiveServices);
  out += " Features:";
  appendMap(out, c.Features);
  out += fmt::format(" TracesBatch:{} MaxNumStacktraces:{} MinSqlLongQueryTimeMs:{} Lockdown:{} FilteredVariables:",
                     c.TracesBatch, c.MaxNumStacktraces, c.MinSqlLongQueryTimeMs, c.Lockdown);
  appendMap(out, c.FilteredVariables);
  out += " FilteredShellCommands:";
  appendMap(out, c.FilteredShellCommands);
  // The log line names the fetched mark "isFetched", as the product has
  // always printed it.
  out += fmt::format(
      " SamplingStrategy:{} DeprecationTracking:{} ExternalHttpRequestMonitoring:{} ExternalHttpRequestDetails:{} "
      "TransactionTagsSupport:{} TransactionTagsMonitoring:{} isFetched:{}}}",
      c.SamplingStrategy, c.DeprecationTracking, c.ExternalHttpRequestMonitoring, c.ExternalHttpRequestDetails,
      c.TransactionTagsSupport, c.TransactionTagsMonitoring, c.IsFetched);
}

}  // namespace gl
