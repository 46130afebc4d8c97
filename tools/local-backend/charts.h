// The console's charts, drawn on the server as inline SVG (no script, no
// library, nothing fetched): a histogram of request times, percentile
// lines over the intervals, a trace's span waterfall and a bar of time
// shares. Every label that came from the daemon goes through the escaping
// builder like any other text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "html.h"
#include "payload_decoder.h"

namespace gl::console {

// Request times of one histogram on a logarithmic time axis, with the
// p50, p95 and p99 marked.
void histogramChart(Html& h, const payload::Histogram& times);

struct PercentilePoint {
  std::string Label;  // the interval, as the x axis names it
  int64_t P50 = 0;
  int64_t P95 = 0;
  int64_t P99 = 0;
  int64_t Requests = 0;
};
// p50, p95 and p99 (ms) over the intervals, oldest first.
void percentileChart(Html& h, const std::vector<PercentilePoint>& points);

// Every span of a trace as a bar from its start to its stop, on the
// trace's own time axis, coloured by category.
void waterfallChart(Html& h, const payload::Trace& trace);

struct Share {
  std::string Name;  // category, also its colour class
  double Part = 0;  // 0..1
};
// One stacked bar of shares (the rest of the bar stays empty).
void shareBar(Html& h, const std::vector<Share>& shares);

// The colour class of a span category ("cat-sql", "cat-http", ...).
std::string categoryClass(const std::string& name);
// A one-line title of a span: its "title", its SQL, its URL or its name.
std::string spanTitle(const payload::Span& span);

}  // namespace gl::console
