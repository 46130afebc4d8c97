// Root span -> Measurement, for messages that are a measurement only.
#include "trace/request_measurement.h"

#include <algorithm>
#include <limits>

#include "trace/crawler.h"
#include "trace/operation_name.h"
#include "trace/root_span.h"
#include "util/decimal.h"
#include "util/saturating.h"

namespace gl {

namespace {

bool isKnownTag(std::string_view piece) {
  return piece == "cached" || piece == "uncached" || piece == "crawler" || piece == "logged_in" || piece == "guest";
}

}  // namespace

std::vector<std::string> extractTransactionTags(const ApplicationConfigSmall& config, const PhpAnnotations& a) {
  std::vector<std::string> tags;
  int64_t support = config.TransactionTagsSupport;
  if (support == 0) return tags;
  if (!a.TransactionTags.empty() && (support == 1 || support == 2)) {
    std::string_view rest = a.TransactionTags;
    // Room for every piece and a "crawler" tag.
    tags.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), ',')) + 2);
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (support == 2 || isKnownTag(piece)) tags.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!a.UserAgent.empty() && std::find(tags.begin(), tags.end(), "crawler") == tags.end() &&
      isCrawlerUserAgent(a.UserAgent)) {
    tags.emplace_back("crawler");
  }
  return tags;
}

namespace {

std::unique_ptr<Measurement> buildMeasurement(const ApplicationSmallMap& appSmallMap, const TraceSpan& root,
                                              const PhpAnnotations& a, const LayerTimes& layers) {
  const ApplicationConfigSmall& config = appSmallMap.getApplicationConfigSmall(a.ApiKey);

  // Default-initialized: every member has its initializer, so the object
  // is not cleared first.
  std::unique_ptr<Measurement> m(new Measurement);
  m->ApiKey = a.ApiKey;
  m->Service = rootServiceName(a);
  // A duration beyond int64 is taken as its largest value, then rounded
  // like the profile path's wall time.
  m->WallTime = microsToMillis(static_cast<int64_t>(std::min<uint64_t>(root.Duration, std::numeric_limits<int64_t>::max())));
  bool cli = a.SAPI == "cli";
  if (!cli && !a.HttpStatus.empty()) {
    if (auto status = parseDecimal(a.HttpStatus)) {
      m->StatusCode = *status;
      if (*status > 499) m->Error = true;
    }
  }
  if (cli) {
    auto exit = parseDecimal(a.ExitStatus);
    if (exit && *exit > 0) m->Error = true;
  }
  m->Operation = cleanOperationName(a.Transaction.empty() ? a.Script : a.Transaction);
  if (m->Operation.empty()) m->Operation = "default";
  m->TransactionTags = extractTransactionTags(config, a);
  m->Memory = static_cast<int64_t>((root.MemoryStart + root.MemoryChange) / 1024);
  layers.addWithTotalsTo(m->Downstream);
  return m;
}

}  // namespace

Result<std::unique_ptr<Measurement>> parseTraceV2AsMeasurement(const ApplicationSmallMap& appSmallMap,
                                                               const TraceSpan& root) {
  if (root.Annotations.empty()) return fail("Root span has no annotations");
  PhpAnnotations a = decodeAnnotations<PhpAnnotations>(root.Annotations);
  return buildMeasurement(appSmallMap, root, a, LayerTimes::create(root.Annotations));
}

std::unique_ptr<Measurement> measurementFromAnnotations(const ApplicationSmallMap& appSmallMap,
                                                        const TraceSpan& root,
                                                        std::span<const AnnotationView> annotations) {
  if (annotations.empty()) return nullptr;
  PhpAnnotations a;
  LayerTimes layers;
  // In arrival order, so a repeated key's later value replaces the earlier
  // one, as in the map.
  for (const AnnotationView& e : annotations) {
    if (e.Key.starts_with("m.")) {
      layers.note(e.Key, e.Value);
    } else if (!assignExactField(a, e.Key, e.Value) && keyMayFold(e.Key)) {
      return nullptr;
    }
  }
  return buildMeasurement(appSmallMap, root, a, layers);
}

}  // namespace gl
