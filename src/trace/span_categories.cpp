// Category dispatch for non-root spans. Converters are looked up by the
// exact received name; every name without one is converted by
// convertDefault().
#include "trace/span_categories.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace gl {

namespace {

using Converter = bool (*)(SpanContext&, TraceSpan&, Span&);

// Unknown categories: name unchanged, the received annotations taken over
// as they are (no map when the span had none).
bool convertDefault(SpanContext&, TraceSpan& received, Span& span) {
  span.Name = std::move(received.Name);
  if (!received.Annotations.empty()) span.Annotations = std::move(received.Annotations);
  return true;
}

struct CategoryConverter {
  std::string_view name;
  Converter convert;
};

// Received span name -> converter, sorted by name. Category converters
// (SQL, HTTP, templates, errors, ...) are added here.
constexpr std::array<CategoryConverter, 0> kConverters = {};

Converter converterFor(std::string_view name) {
  auto it = std::lower_bound(kConverters.begin(), kConverters.end(), name,
                             [](const CategoryConverter& c, std::string_view n) { return c.name < n; });
  return it != kConverters.end() && it->name == name ? it->convert : &convertDefault;
}

struct WhitelistEntry {
  std::string_view span, category;
};

// Converted span name -> downstream category, sorted by span name.
constexpr std::array<WhitelistEntry, 14> kDownstreamWhitelist = {{
    {"amqp", "queue"},
    {"apcu", "apcu"},
    {"beanstalk", "queue"},
    {"cache", "cache"},
    {"es", "es"},
    {"http", "http"},
    {"kafka", "queue"},
    {"memcache", "cache"},
    {"memcached", "cache"},
    {"mongo", "mongo"},
    {"predis", "redis"},
    {"queue", "queue"},
    {"redis", "redis"},
    {"sql", "sql"},
}};

// Where the entries of each first letter a-z begin in the table; [26] is
// its end.
constexpr std::array<uint8_t, 27> kLetterStart = [] {
  std::array<uint8_t, 27> start{};
  size_t e = 0;
  for (size_t letter = 0; letter < 26; ++letter) {
    while (e < kDownstreamWhitelist.size() && kDownstreamWhitelist[e].span[0] < static_cast<char>('a' + letter)) ++e;
    start[letter] = static_cast<uint8_t>(e);
  }
  start[26] = static_cast<uint8_t>(kDownstreamWhitelist.size());
  return start;
}();

}  // namespace

bool convertSpan(SpanContext& ctx, TraceSpan& received, Span& span) {
  return converterFor(received.Name)(ctx, received, span);
}

std::string_view downstreamCategory(std::string_view spanName) {
  // Every span is looked up, most without an entry: only the entries that
  // begin with the name's first letter are compared.
  if (spanName.empty() || spanName[0] < 'a' || spanName[0] > 'z') return {};
  size_t letter = static_cast<size_t>(spanName[0] - 'a');
  for (size_t i = kLetterStart[letter]; i < kLetterStart[letter + 1]; ++i) {
    if (kDownstreamWhitelist[i].span == spanName) return kDownstreamWhitelist[i].category;
  }
  return {};
}

}  // namespace gl
