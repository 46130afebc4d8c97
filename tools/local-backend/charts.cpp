// Inline SVG charts. Each chart is a fixed-size drawing (viewBox) that the
// page's style sheet scales to the column width; coordinates are computed
// here from the decoded figures, and colours come from classes of the
// style sheet, so the markup holds no style of its own.
#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace gl::console {
namespace {

// One decimal is a tenth of a drawing unit, fine enough for these charts: 378.04 becomes "378.0".
// snprintf cuts a text longer than the buffer instead of writing past it.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The smallest of 1, 2, 5 times a power of ten that is at least v.
double niceCeil(double v) {
  // Anything up to 1, including zero and negative values, ends here, which also keeps log10 away
  // from them. For v = 37, p is 10; 10 and 20 are too small, so the result is 50.
  if (v <= 1) return 1;
  double p = std::pow(10, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= v) return m * p;
  }
  // By the choice of p the factor 10 above normally suffices; this line covers a rounding in log10
  // or pow that leaves 10 * p just below v.
  return 10 * p;
}

// 1, 2, 5, 10, 20, ... up to `top`.
std::vector<double> ticks125(double top) {
  // Values come out in rising order: a top of 50 gives 1, 2, 5, 10, 20, 50. A top below 1 gives no
  // ticks.
  std::vector<double> out;
  for (double p = 1; p <= top; p *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      if (m * p <= top) out.push_back(m * p);
    }
  }
  return out;
}

// b - a, saturated to the 64-bit range (span times are outside data).
int64_t between(int64_t a, int64_t b) {
  // The difference of two 64-bit numbers can need 65 bits, and signed overflow is undefined, so it
  // is taken in 128 bits. With a = INT64_MIN and b = 1 it is 2^63 + 1, which is clamped to
  // INT64_MAX.
  __int128 d = static_cast<__int128>(b) - a;
  return static_cast<int64_t>(std::clamp<__int128>(d, INT64_MIN, INT64_MAX));
}

}  // namespace

// Names are matched exactly, case included. Whatever the daemon sent, the result is one of the
// fixed class names here, so callers can put it into a class attribute without passing the name
// itself on.
std::string categoryClass(const std::string& name) {
  if (name == "app") return "cat-app";
  if (name == "sql" || name == "doctrine.query" || name == "doctrine.load") return "cat-sql";
  if (name == "http") return "cat-http";
  if (name == "cache" || name == "memcache" || name == "memcached" || name == "redis" || name == "predis" ||
      name == "apcu")
    return "cat-cache";
  if (name == "queue" || name == "amqp" || name == "kafka" || name == "beanstalk") return "cat-queue";
  if (name == "view" || name == "twig" || name == "smarty") return "cat-view";
  if (name == "php") return "cat-php";
  if (name == "es" || name == "mongo") return "cat-db";
  return "cat-other";
}

std::string spanTitle(const payload::Span& span) {
  // The order of the keys is the priority: a span with both "title" and "sql" shows its title. An
  // empty annotation counts as missing, and the span's name is the last resort.
  for (const char* key : {"title", "sql", "url", "path", "cmd"}) {
    std::string v = span.annotation(key);
    if (!v.empty()) return v;
  }
  return span.Name;
}

// Regroups the histogram's slots into ten bins per decade of time, scales the bars to the fullest
// bin, then draws the percentile lines over them. Percentiles are read from the histogram itself,
// not from the coarser bins.
void histogramChart(Html& h, const payload::Histogram& times) {
  // The viewBox text below repeats kWidth and kHeight as literals, so a change of size has to be
  // made in both places.
  constexpr double kWidth = 720, kHeight = 250, kLeft = 52, kRight = 16, kTop = 50, kBottom = 36;
  constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
  constexpr int kBinsPerDecade = 10;
  // Adding 1 puts the maximum inside the axis, and the floor of 10 keeps `decades` at 1 or more,
  // so it can be a divisor. A maximum of 180 gives a top of 200, 2.301 decades and 24 bins.
  double top = niceCeil(std::max<double>(static_cast<double>(times.maxValue()) + 1, 10));
  double decades = std::log10(top);
  int bins = std::max(1, static_cast<int>(std::ceil(decades * kBinsPerDecade)));
  std::vector<int64_t> counts(static_cast<size_t>(bins), 0);
  for (const auto& s : times.slots()) {
    double middle = (static_cast<double>(s.Lowest) + static_cast<double>(s.Highest)) / 2;
    // A slot counts whole in the bin of its middle: 96 to 103 has the middle 99.5, whose logarithm
    // times ten is 19.98, so bin 19. Middles under 1 go to bin 0, because log10 of 0 is minus
    // infinity.
    int b = middle < 1 ? 0 : static_cast<int>(std::floor(std::log10(middle) * kBinsPerDecade));
    // Keeps the index within `counts` for a slot whose middle lies beyond the axis.
    b = std::clamp(b, 0, bins - 1);
    // Saturating addition: the old count is first lowered to what still leaves room for s.Count,
    // so the sum stops at INT64_MAX instead of overflowing.
    counts[static_cast<size_t>(b)] = std::min(INT64_MAX - s.Count, counts[static_cast<size_t>(b)]) + s.Count;
  }
  // max_element needs a non-empty range, which `bins` of at least 1 ensures. With no requests the
  // axis label then reads 1, not 0.
  int64_t highest = std::max<int64_t>(1, *std::max_element(counts.begin(), counts.end()));
  // Times under 1 ms sit on the left edge. With a top of 100, 10 ms is halfway: 52 + 1/2 * 652 =
  // 378.
  auto x = [&](double ms) { return kLeft + std::log10(std::max(ms, 1.0)) / decades * kPlotW; };

  std::string total = std::to_string(times.totalCount());
  std::string p95 = std::to_string(times.valueAtPercentile(95));
  h.open("svg", {{"class", "chart histogram"},
                 {"viewBox", "0 0 720 250"},
                 {"role", "img"},
                 {"data-chart", "histogram"},
                 {"data-total", total},
                 {"data-p95", p95}});
  h.element("title", "Request times: " + total + " requests");
  // Axes and time ticks.
  h.empty("line", {{"class", "axis"}, {"x1", num(kLeft)}, {"y1", num(kTop + kPlotH)}, {"x2", num(kLeft + kPlotW)},
                   {"y2", num(kTop + kPlotH)}});
  for (double t : ticks125(top)) {
    std::string tx = num(x(t));
    h.empty("line", {{"class", "grid"}, {"x1", tx}, {"y1", num(kTop)}, {"x2", tx}, {"y2", num(kTop + kPlotH)}});
    h.element("text", formatMs(static_cast<int64_t>(t)),
              {{"class", "tick"}, {"x", tx}, {"y", num(kTop + kPlotH + 16)}, {"text-anchor", "middle"}});
  }
  h.element("text", formatCount(highest), {{"class", "tick"}, {"x", num(kLeft - 6)}, {"y", num(kTop + 4)},
                                           {"text-anchor", "end"}});
  h.element("text", "0", {{"class", "tick"}, {"x", num(kLeft - 6)}, {"y", num(kTop + kPlotH)}, {"text-anchor", "end"}});
  h.element("text", "requests", {{"class", "tick"}, {"x", num(kLeft - 6)}, {"y", num(kTop - 8)}, {"text-anchor", "end"}});
  h.element("text", "response time (logarithmic)",
            {{"class", "tick"}, {"x", num(kLeft + kPlotW)}, {"y", num(kHeight - 2)}, {"text-anchor", "end"}});
  // Bars.
  double barW = kPlotW / bins;
  for (int b = 0; b < bins; b++) {
    int64_t c = counts[static_cast<size_t>(b)];
    if (c == 0) continue;
    // At least one unit high, so a bin with a single request stays visible beside one with many
    // thousands.
    double hgt = std::max(1.0, static_cast<double>(c) / static_cast<double>(highest) * kPlotH);
    // Bin b runs from 10^(b/10) to 10^((b+1)/10) ms; bin 10 is 10 to 12.59, which the tooltip cuts
    // to whole milliseconds, 10 to 12.
    double from = std::pow(10, static_cast<double>(b) / kBinsPerDecade);
    double to = std::pow(10, static_cast<double>(b + 1) / kBinsPerDecade);
    // The half unit on the left and the width less one leave a gap of one unit between
    // neighbouring bars.
    h.open("rect", {{"class", "bar"},
                    {"x", num(kLeft + b * barW + 0.5)},
                    {"y", num(kTop + kPlotH - hgt)},
                    {"width", num(std::max(1.0, barW - 1))},
                    {"height", num(hgt)},
                    {"data-count", std::to_string(c)}});
    // Bin 0 is named from 0, since it also took the slots below 1 ms.
    h.element("title", formatMs(static_cast<int64_t>(b == 0 ? 0 : from)) + " to " +
                           formatMs(static_cast<int64_t>(to)) + ": " + formatCount(c) + " requests");
    h.close("rect");
  }
  // Percentile markers, their labels in three rows so close ones stay legible.
  const std::pair<const char*, double> marks[] = {{"p50", 50}, {"p95", 95}, {"p99", 99}};
  // Row 0 is the topmost: the labels of p50, p95 and p99 stand at y 18, 30 and 42, and each line
  // starts 4 units below its label's baseline.
  int row = 0;
  for (const auto& [name, q] : marks) {
    int64_t v = times.valueAtPercentile(q);
    std::string mx = num(x(static_cast<double>(v)));
    std::string cls = std::string("mark ") + name;
    h.empty("line", {{"class", cls}, {"x1", mx}, {"y1", num(kTop - 4 - 12 * (2 - row))}, {"x2", mx},
                     {"y2", num(kTop + kPlotH)}});
    // Labels near the right edge stand left of their line.
    bool leftOfLine = x(static_cast<double>(v)) > kWidth - 100;
    h.element("text", std::string(name) + " " + formatMs(v),
              {{"class", "mark-label " + std::string(name)},
               {"x", num(x(static_cast<double>(v)) + (leftOfLine ? -4 : 4))},
               {"y", num(kTop - 8 - 12 * (2 - row))},
               {"text-anchor", leftOfLine ? "end" : "start"}});
    row++;
  }
  h.close("svg");
}

// Points are spaced evenly by their place in the list, not by time, so an interval the caller left
// out makes no gap. The vertical axis is linear and shared by the three series.
void percentileChart(Html& h, const std::vector<PercentilePoint>& points) {
  constexpr double kWidth = 720, kHeight = 200, kLeft = 52, kRight = 16, kTop = 24, kBottom = 30;
  constexpr double kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;
  // Starting at 1 keeps `top` above zero, which y() divides by, when there are no points or all
  // are 0.
  int64_t highest = 1;
  for (const auto& p : points) highest = std::max({highest, p.P50, p.P95, p.P99});
  double top = niceCeil(static_cast<double>(highest));
  size_t n = points.size();
  // A single point goes to the middle, as n - 1 would be a zero divisor. Three points stand at 52,
  // 378 and 704.
  auto x = [&](size_t i) { return n <= 1 ? kLeft + kPlotW / 2 : kLeft + static_cast<double>(i) * kPlotW / (n - 1); };
  // SVG's y grows downwards, so the value is taken off the bottom edge: 0 is at y 170 and `top` at
  // y 24.
  auto y = [&](int64_t v) { return kTop + kPlotH - static_cast<double>(v) / top * kPlotH; };

  h.open("svg", {{"class", "chart percentiles"},
                 {"viewBox", "0 0 720 200"},
                 {"role", "img"},
                 {"data-chart", "percentiles"},
                 {"data-points", std::to_string(n)}});
  h.element("title", "p50, p95 and p99 per interval");
  for (int i = 0; i <= 4; i++) {
    // Line and label both use the value cut to whole milliseconds, so they agree: a top of 50 has
    // its first quarter at 12, not 12.5.
    double v = top * i / 4;
    std::string gy = num(y(static_cast<int64_t>(v)));
    h.empty("line", {{"class", i == 0 ? "axis" : "grid"}, {"x1", num(kLeft)}, {"y1", gy}, {"x2", num(kLeft + kPlotW)},
                     {"y2", gy}});
    h.element("text", formatMs(static_cast<int64_t>(v)),
              {{"class", "tick"}, {"x", num(kLeft - 6)}, {"y", num(y(static_cast<int64_t>(v)) + 4)},
               {"text-anchor", "end"}});
  }
  // The division rounds down: up to 23 points each get a label, 30 points every second one.
  size_t every = std::max<size_t>(1, n / 12);
  for (size_t i = 0; i < n; i += every) {
    h.element("text", points[i].Label, {{"class", "tick"}, {"x", num(x(i))}, {"y", num(kTop + kPlotH + 16)},
                                        {"text-anchor", "middle"}});
  }
  // Pointers to members let one loop draw the three series; the name serves as style class, legend
  // text and tooltip word.
  const std::pair<const char*, int64_t PercentilePoint::*> series[] = {
      {"p50", &PercentilePoint::P50}, {"p95", &PercentilePoint::P95}, {"p99", &PercentilePoint::P99}};
  // Three legend entries of 56 units take 168, which fits the 170 reserved here.
  double legendX = kLeft + kPlotW - 170;
  for (const auto& [name, field] : series) {
    std::string line;
    for (size_t i = 0; i < n; i++) line += (i ? " " : "") + num(x(i)) + "," + num(y(points[i].*field));
    // A line needs two points; a lone interval is shown by its dots.
    if (n > 1) h.empty("polyline", {{"class", std::string("series ") + name}, {"points", line}});
    for (size_t i = 0; i < n; i++) {
      h.open("circle", {{"class", std::string("dot ") + name}, {"cx", num(x(i))}, {"cy", num(y(points[i].*field))},
                        {"r", "3"}});
      h.element("title", "interval " + points[i].Label + ": " + name + " " + formatMs(points[i].*field) + " (" +
                             formatCount(points[i].Requests) + " requests)");
      h.close("circle");
    }
    h.empty("rect", {{"class", std::string("swatch ") + name}, {"x", num(legendX)}, {"y", "6"}, {"width", "12"},
                     {"height", "4"}});
    h.element("text", name, {{"class", "tick"}, {"x", num(legendX + 16)}, {"y", "12"}});
    legendX += 56;
  }
  h.close("svg");
}

// Draws one row per span, in the order of trace.Spans. The axis is stretched to hold spans that
// start before 0 or stop after the wall time.
void waterfallChart(Html& h, const payload::Trace& trace) {
  constexpr double kWidth = 1000, kLabelW = 330, kRight = 90, kRowH = 20, kTop = 26;
  constexpr double kBarsW = kWidth - kLabelW - kRight;
  constexpr size_t kLabelChars = 52;
  // Wall time is in milliseconds, span times in microseconds: 250 becomes 250000. The cap before
  // the multiplication prevents overflow, and the floor of 1 keeps `range` from being zero.
  int64_t end = std::max<int64_t>(1, std::min<int64_t>(trace.WallTime, INT64_MAX / 1000) * 1000);
  int64_t start = 0;
  for (const auto& s : trace.Spans) {
    end = std::max(end, s.Stop);
    start = std::min(start, s.Start);
  }
  // Converted before subtracting, as the integer difference could overflow for a very early start.
  double range = static_cast<double>(end) - static_cast<double>(start);
  auto x = [&](int64_t us) {
    return kLabelW + (static_cast<double>(us) - static_cast<double>(start)) / range * kBarsW;
  };
  double height = kTop + static_cast<double>(trace.Spans.size()) * kRowH + 6;

  h.open("svg", {{"class", "chart waterfall"},
                 {"viewBox", "0 0 1000 " + num(height)},
                 {"role", "img"},
                 {"data-chart", "waterfall"},
                 {"data-spans", std::to_string(trace.Spans.size())}});
  h.element("title", "Spans of the trace on its time axis");
  // A sixth of the range, rounded up, allows at most seven grid lines: 250000 gives a step of
  // 50000 and lines from 0 to 250000. niceCeil returns at least 1, so the loop advances.
  double step = niceCeil(range / 6);
  for (double t = 0; t <= range + 0.5; t += step) {
    std::string tx = num(kLabelW + t / range * kBarsW);
    h.empty("line", {{"class", "grid"}, {"x1", tx}, {"y1", num(kTop - 6)}, {"x2", tx}, {"y2", num(height)}});
    // 9.2e18 lies just under the 64-bit limit; casting a larger double would be undefined.
    h.element("text", formatMicros(static_cast<int64_t>(std::min(t, 9.2e18))),
              {{"class", "tick"}, {"x", tx}, {"y", num(kTop - 10)}, {"text-anchor", "middle"}});
  }
  double rowY = kTop;
  for (const auto& s : trace.Spans) {
    std::string title = spanTitle(s);
    std::string label = title;
    // The limit counts bytes, not characters. The cut moves back to the start of a UTF-8 character
    // and an ellipsis follows; the tooltip keeps the full title.
    if (label.size() > kLabelChars) {
      size_t cut = kLabelChars;
      while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) cut--;  // whole characters
      label = label.substr(0, cut) + "\xE2\x80\xA6";
    }
    std::string cls = categoryClass(s.Name);
    int64_t duration = between(s.Start, s.Stop);
    h.open("g", {{"class", "span"}, {"data-span", std::to_string(s.Index)}});
    h.element("title", s.Name + ": " + title + " (" + formatMicros(s.Start) + " +" + formatMicros(duration) +
                           (s.BatchCount > 1 ? ", " + std::to_string(s.BatchCount) + " calls folded" : "") + ")");
    h.empty("rect", {{"class", "tag " + cls}, {"x", "2"}, {"y", num(rowY + 4)}, {"width", "6"}, {"height", "12"}});
    h.element("text", label, {{"class", "label"}, {"x", "14"}, {"y", num(rowY + 14)}});
    double bx = x(s.Start);
    // At least one unit wide, which keeps very short spans visible and replaces the negative width
    // of a span that stops before it starts.
    double bw = std::max(1.0, x(s.Stop) - bx);
    h.empty("rect", {{"class", "span-bar " + cls}, {"x", num(bx)}, {"y", num(rowY + 3)}, {"width", num(bw)},
                     {"height", "14"}});
    std::string after = formatMicros(duration) + (s.BatchCount > 1 ? " \xC3\x97" + std::to_string(s.BatchCount) : "");
    // The duration follows its bar but starts no further right than x 914, so the right margin can
    // hold it.
    h.element("text", after, {{"class", "tick"}, {"x", num(std::min(bx + bw + 4, kWidth - kRight + 4))},
                              {"y", num(rowY + 14)}});
    h.close("g");
    rowY += kRowH;
  }
  h.close("svg");
}

void shareBar(Html& h, const std::vector<Share>& shares) {
  constexpr double kWidth = 120;
  std::string tip;
  for (const auto& s : shares) {
    // The tooltip gives the share as passed in, before the clamping below: 1.3 fills the bar, yet
    // is named with its own figure.
    if (s.Part > 0) tip += (tip.empty() ? "" : ", ") + s.Name + " " + formatPercent(s.Part);
  }
  h.open("svg", {{"class", "share"}, {"viewBox", "0 0 120 10"}, {"role", "img"}});
  h.element("title", tip.empty() ? "no downstream time" : tip);
  h.empty("rect", {{"class", "share-bg"}, {"x", "0"}, {"y", "0"}, {"width", "120"}, {"height", "10"}});
  double at = 0;
  for (const auto& s : shares) {
    double w = std::clamp(s.Part, 0.0, 1.0) * kWidth;
    // Shares can add up to more than 1, so a segment is cut to the room left: 0.7 and 0.5 are
    // drawn 84 and 36 units wide, not 84 and 60.
    if (at + w > kWidth) w = kWidth - at;
    if (w <= 0) continue;
    h.empty("rect", {{"class", categoryClass(s.Name)}, {"x", num(at)}, {"y", "0"}, {"width", num(w)}, {"height", "10"}});
    at += w;
  }
  h.close("svg");
}

}  // namespace gl::console
