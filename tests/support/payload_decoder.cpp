// Request -> decodeContents (Base64 -> gzip, bounded) -> decode: the path
// says the kind, simdjson's DOM reads each JSON text once, and small
// readers turn each record of the wire into its struct. Every reader takes
// what it finds: a missing key gives an empty value, a value of another
// JSON kind gives an empty value too, and only texts that cannot be read at
// all (bad JSON, a histogram that does not fit its parameters) add a line
// to the problems.
#include "payload_decoder.h"

#include <openssl/evp.h>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace gl::payload {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which a byte above 127 is where char is signed.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A number as a signed 64-bit integer: unsigned ones above its range and
// fractions are clamped and truncated; anything else is 0.
int64_t integer(element e) {
  // The order of the attempts keeps whole numbers exact: a double holds only 53 bits, so it is
  // tried last, for numbers that neither integer type can hold. A text such as "5" fails all three
  // and gives 0.
  int64_t i = 0;
  if (e.get(i) == simdjson::SUCCESS) return i;
  uint64_t u = 0;
  if (e.get(u) == simdjson::SUCCESS) return static_cast<int64_t>(std::min<uint64_t>(u, INT64_MAX));
  double d = 0;
  if (e.get(d) == simdjson::SUCCESS && std::isfinite(d)) {
    // The bounds sit just inside the int64_t range, about 9.223e18, because casting a double
    // beyond that range is undefined. In between, 2.9 becomes 2 and -2.9 becomes -2.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// A scalar in its text form (a text as it is, other values as JSON).
std::string scalarText(element e) {
  std::string_view s;
  if (e.get(s) == simdjson::SUCCESS) return std::string(s);
  return simdjson::minify(e);
}

// Indexing an element that is not an object yields an error instead of throwing, and get() passes
// it on. So this and the readers below may be called on a value of any JSON kind and then give
// their empty result. The copy into std::string lets the result outlive the parser.
std::string text(element e, std::string_view key) {
  std::string_view v;
  return e[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string();
}

int64_t number(element e, std::string_view key) {
  element v;
  return e[key].get(v) == simdjson::SUCCESS ? integer(v) : 0;
}

bool flag(element e, std::string_view key) {
  bool b = false;
  return e[key].get(b) == simdjson::SUCCESS && b;
}

// Treats an explicit null like a missing key. out may have been overwritten even when this returns
// false, so use it only after true.
bool member(element e, std::string_view key, element& out) {
  return e[key].get(out) == simdjson::SUCCESS && !out.is_null();
}

// Every entry of an object, nested objects flattened into "outer.inner".
void flatten(element e, const std::string& prefix, Pairs& out) {
  // {"a":{"b":1},"c":[1,2]} becomes "a.b" = "1" and "c" = "[1,2]": arrays are not flattened but
  // kept as JSON text, a null becomes the text "null", and an empty inner object leaves no entry.
  // The entries keep the order of the JSON text.
  object o;
  if (e.get(o) != simdjson::SUCCESS) return;
  for (auto [k, v] : o) {
    std::string name = prefix.empty() ? std::string(k) : prefix + "." + std::string(k);
    if (v.is_object()) {
      flatten(v, name, out);
    } else {
      out.emplace_back(std::move(name), scalarText(v));
    }
  }
}

Pairs pairs(element e, std::string_view key) {
  Pairs out;
  element v;
  if (member(e, key, v)) flatten(v, "", out);
  return out;
}

// Keeps the order of the object's keys, and keeps an entry whose value is no number with a count
// of 0.
Counts countsOf(element e) {
  Counts out;
  object o;
  if (e.get(o) != simdjson::SUCCESS) return out;
  for (auto [k, v] : o) out.emplace_back(std::string(k), integer(v));
  return out;
}

Counts counts(element e, std::string_view key) {
  element v;
  return e[key].get(v) == simdjson::SUCCESS ? countsOf(v) : Counts{};
}

// Elements that are not texts are kept in their JSON form rather than skipped, so the result has
// one entry for each array element.
std::vector<std::string> texts(element e, std::string_view key) {
  std::vector<std::string> out;
  array a;
  if (e[key].get(a) != simdjson::SUCCESS) return out;
  for (element v : a) out.push_back(scalarText(v));
  return out;
}

}  // namespace

// ---- transfer encodings ----

std::optional<std::string> decodeBase64(std::string_view text) {
  // EVP_DecodeBlock takes its length as an int and works on groups of four characters, so both
  // conditions are checked before the cast below. Base64 without its padding is therefore refused.
  if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off by hand. "TQ=="
  // gives n = 3 and padding = 2, which leaves the single byte "M". An empty text decodes to an
  // empty string, not to nullopt.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Accepts exactly one complete gzip stream. Empty, truncated or damaged input, bytes after the end
// of the stream, and output above kMaxInflatedBytes all give nullopt, never a partial text.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer, so a
  // raw deflate or zlib stream fails.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  bool complete = data.size() <= UINT32_MAX;
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // The size is checked between chunks, so a small input that inflates enormously stops at most
  // one buffer past the limit. Input that ends early makes inflate return Z_BUF_ERROR, which ends
  // the loop as well.
  while (rc == Z_OK && out.size() <= kMaxInflatedBytes) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  bool whole = complete && rc == Z_STREAM_END && zs.avail_in == 0 && out.size() <= kMaxInflatedBytes;
  // Has to run on success and failure alike, since it frees what inflateInit2 allocated; that is
  // why the verdict is stored in whole before the return.
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> decodeBase64Gzip(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw) return std::nullopt;
  return gunzip(*raw);
}

// Compares names without regard to case and returns the first match. A missing header and one with
// an empty value look the same here; hasHeader() tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// The pointer refers into parts, so it is valid only while that vector is neither changed nor
// destroyed. Of several fields with the same name the first one wins, and unlike header names,
// field names are compared exactly.
const Part* Request::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Counts the contents as they were received, before Base64 and gzip are undone, and without field
// names or multipart framing.
size_t Request::bodyBytes() const {
  size_t n = body.size();
  for (const auto& p : parts) n += p.content.size();
  return n;
}

// Has to run before decode(), which reads only the decoded members and reports a field without
// them as a problem. Failures are not reported here; they just leave the optional empty. The
// metadata field is skipped because decode() reads its content directly as JSON.
void decodeContents(Request& req) {
  for (auto& p : req.parts) {
    if (p.name != "metadata") p.decoded = decodeBase64Gzip(p.content);
  }
  if (equalFold(req.header("Content-Transfer-Encoding"), "base64")) req.decodedBody = decodeBase64Gzip(req.body);
}

// ---- histograms ----

// The published HDR histogram layout of the counts array, for the
// parameters a snapshot names.
struct HistogramReader {
  // Parameters beyond these are not a histogram this system writes (it
  // writes 1, 60000 and 1 or 2 figures); the bounds keep the shifts below
  // inside 64 bits.
  static constexpr int64_t kMaxLowest = int64_t{1} << 20;
  static constexpr int64_t kMaxHighest = int64_t{1} << 50;

  // setUp() derives these four from the parameters, and the index arithmetic below relies on them.
  // The two magnitudes are powers of two used as shifts: a slot in the lowest bucket spans
  // 2^unitMagnitude values, and halfCount is 2^halfCountMagnitude.
  int unitMagnitude = 0;
  int halfCountMagnitude = 0;
  int64_t halfCount = 0;
  int64_t countsLength = 0;

  bool setUp(Histogram& h, std::string& problem) {
    // The order of the checks matters: lowest_ is bounded before it is doubled, so the product
    // cannot overflow.
    if (h.lowest_ < 1 || h.lowest_ > kMaxLowest || h.highest_ < 2 * h.lowest_ || h.highest_ > kMaxHighest ||
        h.figures_ < 1 || h.figures_ > 5) {
      problem = "histogram parameters out of range (ltv " + std::to_string(h.lowest_) + ", htv " +
                std::to_string(h.highest_) + ", sf " + std::to_string(h.figures_) + ")";
      return false;
    }
    // Worked example with lowest 1, highest 60000 and 2 figures: the range is 200, the next power
    // of two is 256, so halfCountMagnitude is 7 and halfCount 128. Doubling 256 until it exceeds
    // 60000 ends at 65536 with 9 buckets, which makes (9 + 1) * 128 = 1280 slots.
    int64_t singleUnitRange = 2;
    for (int i = 0; i < h.figures_; i++) singleUnitRange *= 10;
    int countMagnitude = 0;
    while ((int64_t{1} << countMagnitude) < singleUnitRange) countMagnitude++;
    halfCountMagnitude = std::max(countMagnitude, 1) - 1;
    // Rounds the lowest value down to a power of two: 1 gives magnitude 0, and 1000 gives 9, a
    // unit of 512.
    unitMagnitude = 0;
    while ((h.lowest_ >> (unitMagnitude + 1)) != 0) unitMagnitude++;
    int64_t subBucketCount = int64_t{1} << (halfCountMagnitude + 1);
    halfCount = subBucketCount / 2;
    int64_t smallestUntrackable = subBucketCount << unitMagnitude;
    int64_t buckets = 1;
    while (smallestUntrackable <= h.highest_) {
      smallestUntrackable <<= 1;
      buckets++;
    }
    // The first bucket uses both of its halves. Each later one adds only its upper half, because
    // its lower half covers values that the buckets before it already hold in finer steps; hence
    // one half more than there are buckets.
    countsLength = (buckets + 1) * halfCount;
    return true;
  }

  // With halfCount 128 and unit magnitude 0, slot 300 has 300 >> 7 = 2, so it lies in bucket 1
  // with sub-bucket 44 + 128 = 172 and starts at 172 << 1 = 344. Slots below halfCount come out as
  // bucket -1 and are moved back into the lower half of bucket 0, so slot 5 starts at 5.
  int64_t lowestValue(int64_t i) const {
    int64_t bucket = (i >> halfCountMagnitude) - 1;
    int64_t subBucket = (i & (halfCount - 1)) + halfCount;
    if (bucket < 0) {
      subBucket -= halfCount;
      bucket = 0;
    }
    return subBucket << (bucket + unitMagnitude);
  }
  // The slot's width is a power of two that doubles with each bucket, and the result is inclusive:
  // slot 300 of the example above covers 344 to 345.
  int64_t highestValue(int64_t i) const {
    int64_t bucket = std::max<int64_t>((i >> halfCountMagnitude) - 1, 0);
    return lowestValue(i) + (int64_t{1} << (bucket + unitMagnitude)) - 1;
  }

  // The array "v" is run-length coded: a negative number skips that many empty slots, and any
  // other number is the count of the next slot. [-5, 3, 2] puts 3 into slot 5 and 2 into slot 6.
  // On false, h may be partly filled and has to be discarded, as both callers do.
  bool read(element e, Histogram& h, std::string& problem) {
    h.lowest_ = number(e, "ltv");
    h.highest_ = number(e, "htv");
    // Clamping before the narrowing cast keeps a huge value from wrapping around into the valid
    // range of 1 to 5 figures.
    h.figures_ = static_cast<int>(std::clamp<int64_t>(number(e, "sf"), INT32_MIN, INT32_MAX));
    if (!setUp(h, problem)) return false;
    array values;
    if (e["v"].get(values) != simdjson::SUCCESS) return true;  // left out: empty
    int64_t index = 0;
    for (element v : values) {
      int64_t c = integer(v);
      if (c < 0) {
        // A run of empty slots; -INT64_MIN has no positive form.
        if (c == INT64_MIN || -c > countsLength - index) {
          problem = "histogram runs past its " + std::to_string(countsLength) + " slots";
          return false;
        }
        index -= c;
        continue;
      }
      if (index >= countsLength) {
        problem = "histogram runs past its " + std::to_string(countsLength) + " slots";
        return false;
      }
      // Only occupied slots are stored, in ascending order of value; the percentile and maximum
      // lookups depend on that order. The total sticks at INT64_MAX instead of overflowing.
      if (c > 0) {
        h.slots_.push_back({lowestValue(index), highestValue(index), c});
        h.total_ = c > INT64_MAX - h.total_ ? INT64_MAX : h.total_ + c;
      }
      index++;
    }
    return true;
  }
};

std::optional<Histogram> Histogram::parse(std::string_view json, std::string& problem) {
  // The parser owns the memory that e points into. The histogram holds only numbers computed from
  // it, so it can be returned after the parser is gone.
  simdjson::dom::parser parser;
  element e;
  if (parser.parse(json.data(), json.size()).get(e) != simdjson::SUCCESS) {
    problem = "histogram is not JSON";
    return std::nullopt;
  }
  Histogram h;
  if (!HistogramReader().read(e, h, problem)) return std::nullopt;
  return h;
}

// Turns the percentile into a rank, rounded to the nearest whole count, and walks the slots until
// the running count reaches it. With 3 counts in slot 5..5 and 2 in slot 6..6, q = 50 gives rank 3
// and the value 5, while q = 95 gives rank 5 and the value 6. A rank of 0, as for an empty
// histogram, gives 0.
int64_t Histogram::valueAtPercentile(double q) const {
  q = std::min(q, 100.0);
  double wanted = q / 100.0 * static_cast<double>(total_) + 0.5;
  int64_t n = wanted >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(wanted);
  if (n <= 0) return 0;
  int64_t running = 0;
  for (const Slot& s : slots_) {
    running = s.Count > INT64_MAX - running ? INT64_MAX : running + s.Count;
    if (running >= n) return s.Highest;
  }
  // Reached when rounding a very large total as a double pushes the rank past the last count.
  return slots_.empty() ? 0 : slots_.back().Highest;
}

// This is the upper edge of the last occupied slot, so it can lie above the largest value that was
// measured: a value of 344 in slot 344..345 reports 345.
int64_t Histogram::maxValue() const { return slots_.empty() ? 0 : slots_.back().Highest; }

// Takes each count at the middle of its slot: 10 counts in slot 344..345 add 3445. Working in
// double avoids integer overflow at the price of exactness.
double Histogram::estimatedSum() const {
  double sum = 0;
  for (const Slot& s : slots_) {
    sum += static_cast<double>(s.Count) * (static_cast<double>(s.Lowest) + static_cast<double>(s.Highest)) / 2;
  }
  return sum;
}

// ---- records ----

namespace {

// Absent, null or non-object histograms give nullopt silently; only one that is present but
// unreadable adds a problem, prefixed with where it was found. An object with valid parameters but
// no "v" gives an empty histogram, not nullopt.
std::optional<Histogram> histogram(element e, std::string_view key, const std::string& where,
                                   std::vector<std::string>& problems) {
  element h;
  if (!member(e, key, h) || !h.is_object()) return std::nullopt;
  Histogram out;
  std::string problem;
  if (!HistogramReader().read(h, out, problem)) {
    problems.push_back(where + ": " + problem);
    return std::nullopt;
  }
  return out;
}

// A downstream whose histogram cannot be read is still kept with its counts, just without Times.
std::vector<Downstream> downstreams(element e, const std::string& where, std::vector<std::string>& problems) {
  std::vector<Downstream> out;
  object o;
  if (e["downstream"].get(o) != simdjson::SUCCESS) return out;
  for (auto [name, d] : o) {
    Downstream ds;
    ds.Name = std::string(name);
    ds.Requests = number(d, "requests");
    ds.Dropped = number(d, "dropped");
    ds.Times = histogram(d, "histogram", where + " downstream " + ds.Name, problems);
    out.push_back(std::move(ds));
  }
  return out;
}

Runtime runtime(element e) {
  Runtime r;
  if (!e.is_object()) return r;
  r.Service = text(e, "service");
  r.Sapi = text(e, "sapi");
  r.FpmArgs = text(e, "fpm_args");
  r.RequestType = text(e, "request_type");
  r.ApiKey = text(e, "api_key");
  r.ProcessId = number(e, "pid");
  r.ParentProcessId = number(e, "ppid");
  r.IsWebRequest = flag(e, "is_web_request");
  r.Extensions = pairs(e, "extensions");
  r.ExtensionSettings = pairs(e, "gloamery");
  r.Settings = pairs(e, "php");
  r.Figures = pairs(e, "runtime");
  r.IniDiff = pairs(e, "ini_diff");
  r.Composer = pairs(e, "composer");
  return r;
}

// info is a wrapper: the identity sits in its inner "process_group" object, while the request
// count and the "phpinfo" description sit beside it. A wrapper without the inner object still
// yields its requests, with an empty Identifier.
ProcessGroup processGroup(element info) {
  ProcessGroup g;
  element group;
  if (member(info, "process_group", group)) {
    g.Identifier = text(group, "identifier");
    g.PhpVersion = text(group, "php_version");
    g.Name = text(group, "name");
    g.Type = number(group, "type");
  }
  g.Requests = number(info, "requests");
  element described;
  if (member(info, "phpinfo", described)) g.Description = runtime(described);
  return g;
}

Transaction transaction(std::string_view name, element o, const std::string& where,
                        std::vector<std::string>& problems) {
  Transaction t;
  t.Name = std::string(name);
  std::string here = where + " transaction " + t.Name;
  t.Requests = number(o, "requests");
  t.Errors = number(o, "errors");
  t.Average = number(o, "avg");
  t.Max = number(o, "max");
  t.Impact = number(o, "impact");
  t.Percentile95 = number(o, "wt95");
  t.MemoryAverage = number(o, "mem_avg");
  t.MemoryMax = number(o, "mem_max");
  t.TargetExceeded = number(o, "rtx");
  t.Dropped = number(o, "dropped");
  t.Times = histogram(o, "histogram", here, problems);
  t.Downstreams = downstreams(o, here, problems);
  return t;
}

// Optional sections that are missing or of another kind leave their lists empty and add no
// problem. The name is passed down in where, so that a problem in a nested histogram says which
// service, transaction and downstream it belongs to.
Service service(std::string_view name, element s, std::vector<std::string>& problems) {
  Service out;
  out.Name = std::string(name);
  std::string where = "service " + out.Name;
  out.Id = text(s, "id");
  out.Requests = number(s, "requests");
  out.Errors = number(s, "errors");
  out.TargetExceeded = number(s, "rtx");
  out.Dropped = number(s, "dropped");
  out.PageCacheHits = number(s, "pageCacheHits");
  out.PageCacheMisses = number(s, "pageCacheMisses");
  out.StatusCodes = counts(s, "statusCodes");
  out.ErrorTypes = counts(s, "errorTypes");
  out.Times = histogram(s, "histogram", where, problems);
  object ops;
  if (s["operations"].get(ops) == simdjson::SUCCESS) {
    for (auto [op, o] : ops) out.Transactions.push_back(transaction(op, o, where, problems));
  }
  out.Downstreams = downstreams(s, where, problems);
  element primary;
  if (member(s, "process_group", primary)) out.PrimaryGroup = processGroup(primary);
  object groups;
  if (s["process_groups"].get(groups) == simdjson::SUCCESS) {
    for (auto [id, g] : groups) {
      out.Groups.push_back(processGroup(g));
      // The key of the map stands in when the record itself carries no identifier.
      if (out.Groups.back().Identifier.empty()) out.Groups.back().Identifier = std::string(id);
    }
  }
  array observations;
  if (s["observations"].get(observations) == simdjson::SUCCESS) {
    for (element o : observations) {
      out.Observations.push_back({number(o, "state"), text(o, "origin"), text(o, "type"), text(o, "value")});
    }
  }
  out.ErrorObservations = texts(s, "error_observations");
  object ignored;
  if (s["ignored_transactions"].get(ignored) == simdjson::SUCCESS) {
    // The key alone decides: a transaction is listed whatever its value is, false included.
    for (auto [tx, on] : ignored) out.IgnoredTransactions.emplace_back(tx);
  }
  return out;
}

// Serves both errors and deprecations, which share one layout and differ only in the flag. Without
// an "error" object the result holds just the identity and the counts, and the details stay at
// their defaults.
ErrorAggregate errorAggregate(std::string_view key, element a, bool deprecation) {
  ErrorAggregate out;
  out.Key = std::string(key);
  out.Deprecation = deprecation;
  out.Id = text(a, "id");
  out.Service = text(a, "service");
  out.Occurrences = number(a, "num");  // "num" counts the occurrences
  out.Transactions = counts(a, "ops");
  element d;
  if (!member(a, "error", d)) return out;
  out.Source = text(d, "source");
  out.File = text(d, "file");
  out.Line = number(d, "line");
  out.Code = text(d, "code");
  std::string_view type;
  if (d["type"].get(type) == simdjson::SUCCESS) out.Type = std::string(type);
  out.Message = text(d, "message");
  out.Fingerprint = text(d, "fingerprint");
  out.Level = text(d, "level");
  out.Delay = number(d, "delay");
  out.RecordedAt = number(d, "RecordedAt");
  out.Annotations = pairs(d, "annotations");
  array trace;
  if (d["trace"].get(trace) == simdjson::SUCCESS) {
    for (element l : trace) {
      ErrorTraceLine line{text(l, "function"), text(l, "file"), number(l, "line"), text(l, "code"), {}};
      element previous;
      if (member(l, "previousException", previous)) {
        // Condenses the previous exception into one line, for example "LogicException: bad state
        // (5)". The code is read as a number, so a missing or textual one shows as 0.
        line.PreviousException = text(previous, "type") + ": " + text(previous, "message") + " (" +
                                 std::to_string(number(previous, "code")) + ")";
      }
      out.Trace.push_back(std::move(line));
    }
  }
  return out;
}

Span span(element s) {
  Span out;
  out.Name = text(s, "n");
  array starts, stops;
  // Only the first start and the first stop are used, even if the arrays hold more. The size check
  // has to come first, because value_unsafe() does not look at the error that at(0) returns for an
  // empty array.
  if (s["b"].get(starts) == simdjson::SUCCESS && starts.size() > 0) out.Start = integer(starts.at(0).value_unsafe());
  if (s["e"].get(stops) == simdjson::SUCCESS && stops.size() > 0) out.Stop = integer(stops.at(0).value_unsafe());
  out.Index = number(s, "i");
  out.Annotations = pairs(s, "a");
  out.SpanId = text(s, "spanId");
  out.MemoryStart = number(s, "ms");
  out.MemoryChange = number(s, "mc");
  out.ErrorCount = number(s, "ec");
  element batch;
  if (member(s, "bt", batch)) {
    out.BatchCount = number(batch, "s");
    out.BatchDuration = number(batch, "d");
  }
  array stack, events;
  if (s["stack"].get(stack) == simdjson::SUCCESS) out.StackFrames = stack.size();
  if (s["ev"].get(events) == simdjson::SUCCESS) out.Events = events.size();
  return out;
}

Trace trace(element t) {
  Trace out;
  out.ApiKey = text(t, "apiKey");
  out.Transaction = text(t, "op");
  out.Service = text(t, "service");
  out.Server = text(t, "server");
  out.Environment = text(t, "env");
  out.TraceId = text(t, "traceId");
  out.ParentSpanId = text(t, "parentSpanId");
  out.CorrelationId = text(t, "cid");
  out.ErrorType = text(t, "errType");
  out.WallTime = number(t, "wt");
  out.Memory = number(t, "mem");
  out.StatusCode = number(t, "status_code");
  out.Error = flag(t, "err");
  out.Prepared = flag(t, "ParsedCanary");
  out.Variables = pairs(t, "vars");
  out.Tags = texts(t, "transactionTags");
  object callgraph;
  // The call graph, like the stacks and events of a span, is only counted; its entries are not
  // kept.
  if (t["data"].get(callgraph) == simdjson::SUCCESS) out.CallgraphEntries = callgraph.size();
  array spans;
  if (t["spans"].get(spans) == simdjson::SUCCESS) {
    for (element s : spans) out.Spans.push_back(span(s));
  }
  return out;
}

// On success out points into memory owned by the parser, so the parser has to outlive every use of
// out and must not parse another text meanwhile. The decoders below therefore each keep a local
// parser and copy what they return.
bool parseJson(simdjson::dom::parser& parser, std::string_view json, const std::string& what, element& out,
               std::vector<std::string>& problems) {
  auto error = parser.parse(json.data(), json.size()).get(out);
  if (error == simdjson::SUCCESS) return true;
  problems.push_back(what + " is not JSON: " + simdjson::error_message(error));
  return false;
}

}  // namespace

// PHP's own version is listed among the extensions under the name "php".
std::string Runtime::phpVersion() const {
  for (const auto& [name, version] : Extensions) {
    if (name == "php") return version;
  }
  return {};
}

std::string Span::annotation(std::string_view name) const {
  for (const auto& [k, v] : Annotations) {
    if (k == name) return v;
  }
  return {};
}

// The presence of either variable is enough; its value is not looked at. Since pairs() flattens
// nested objects, {"gl":{"ref":"x"}} counts as "gl.ref" too.
bool Trace::developerTriggered() const {
  for (const auto& [k, v] : Variables) {
    if (k == "gl.ref" || k == "user") return true;
  }
  return false;
}

// Gives nullopt only if the text is not JSON or not an object. A missing debug section adds a
// problem, yet the fields read before it are still returned.
std::optional<Metadata> decodeMetadata(std::string_view json, std::vector<std::string>& problems) {
  simdjson::dom::parser parser;
  element m;
  if (!parseJson(parser, json, "metadata", m, problems)) return std::nullopt;
  if (!m.is_object()) {
    problems.push_back("metadata is not an object");
    return std::nullopt;
  }
  Metadata out;
  out.LastRevision = number(m, "lastRev");
  out.ApiKeys = texts(m, "apps");
  out.Server = text(m, "server");
  out.ServerType = number(m, "server_type");
  out.Time = number(m, "time");
  out.Variables = pairs(m, "vars");
  out.Environment = text(m, "env");
  out.Requests = number(m, "req");
  object debug;
  if (m["debug"].get(debug) != simdjson::SUCCESS) {
    problems.push_back("metadata has no debug section");
    return out;
  }
  for (auto [k, v] : debug) {
    if (k == "startup_time") {
      out.StartupTime = integer(v);
    } else if (k == "mid") {
      out.MachineId = scalarText(v);
    } else if (k == "host_type") {
      out.HostType = scalarText(v);
    } else if (k == "source") {
      out.Source = scalarText(v);
    } else if (k == "phpinfo") {
      element slot;
      if (member(v, "cli", slot)) out.Cli = runtime(slot);
      if (member(v, "web", slot)) out.Web = runtime(slot);
    } else if (k == "backend_errors") {
      out.BackendErrors = countsOf(v);
    } else if (k == "dropped") {
      out.Dropped = countsOf(v);
    } else if (v.is_number()) {
      out.Counters.emplace_back(std::string(k), integer(v));
    }
  }
  return out;
}

std::optional<Application> decodeApplication(std::string_view key, std::string_view json,
                                             std::vector<std::string>& problems) {
  simdjson::dom::parser parser;
  element part;
  std::string what = "application part " + std::string(key);
  if (!parseJson(parser, json, what, part, problems)) return std::nullopt;
  element interval;
  // The part wraps its content in an object keyed by the field's own name: the field "abc" has to
  // hold {"abc":{...}}. A part under another key is refused, so data is not credited to the wrong
  // application.
  if (part[key].get(interval) != simdjson::SUCCESS || !interval.is_object()) {
    problems.push_back(what + " does not hold its key");
    return std::nullopt;
  }
  Application out;
  out.ApiKey = std::string(key);
  out.JsonBytes = json.size();
  object services;
  if (interval["services"].get(services) == simdjson::SUCCESS) {
    for (auto [name, s] : services) out.Services.push_back(service(name, s, problems));
  }
  object errors;
  if (interval["errors"].get(errors) == simdjson::SUCCESS) {
    for (auto [k, a] : errors) out.Errors.push_back(errorAggregate(k, a, false));
  }
  // Deprecations are appended to the same list after the errors; the Deprecation flag set by the
  // last argument tells them apart.
  object deprecations;
  if (interval["Deprecations"].get(deprecations) == simdjson::SUCCESS) {
    for (auto [k, a] : deprecations) out.Errors.push_back(errorAggregate(k, a, true));
  }
  out.Variables = pairs(interval, "vars");
  return out;
}

// Accepts a list of traces or a single trace object. A list element that is not an object still
// yields a Trace, with empty values, so the number of results matches the length of the list.
std::vector<Trace> decodeTraces(std::string_view json, std::vector<std::string>& problems) {
  std::vector<Trace> out;
  simdjson::dom::parser parser;
  element e;
  if (!parseJson(parser, json, "traces", e, problems)) return out;
  array list;
  if (e.get(list) == simdjson::SUCCESS) {
    for (element t : list) out.push_back(trace(t));
  } else if (e.is_object()) {
    out.push_back(trace(e));
  } else {
    problems.push_back("traces are neither a list nor one trace");
  }
  return out;
}

// The path must match exactly; for any other path only the default Decoded is returned, without a
// problem. Problems pile up across all fields, and one bad field does not stop the others from
// being read. JsonBytes sums the JSON sizes after decoding, including texts that then fail to
// parse.
Decoded decode(const Request& req) {
  Decoded out;
  auto undecoded = [&](const Part& p) {
    out.Problems.push_back("field " + p.name + " is not Base64 of gzip");
  };
  if (req.path == "/api/performance/multipart") {
    out.Kind = RequestKind::kMeasurements;
    const Part* meta = req.part("metadata");
    if (!meta) {
      out.Problems.push_back("no metadata field");
    } else {
      out.JsonBytes += meta->content.size();
      out.Meta = decodeMetadata(meta->content, out.Problems);
    }
    // The applications in the order the metadata names them, then any
    // field it does not name.
    std::vector<const Part*> fields;
    // Holds fields rather than names. If two fields share a name, byName keeps the first, and the
    // second, not being in this set, is still picked up by the loop over the remaining fields. A
    // key that the metadata lists twice is added once, as the second insert fails.
    std::set<const Part*> named;
    std::map<std::string_view, const Part*> byName;
    for (const auto& p : req.parts) byName.try_emplace(p.name, &p);
    if (out.Meta) {
      for (const auto& key : out.Meta->ApiKeys) {
        auto it = byName.find(key);
        if (it != byName.end() && named.insert(it->second).second) fields.push_back(it->second);
      }
    }
    for (const auto& p : req.parts) {
      if (p.name != "metadata" && !named.contains(&p)) fields.push_back(&p);
    }
    for (const Part* p : fields) {
      if (!p->decoded) {
        undecoded(*p);
        continue;
      }
      out.JsonBytes += p->decoded->size();
      if (auto app = decodeApplication(p->name, *p->decoded, out.Problems)) {
        // The encoded size is set here because decodeApplication() sees only the decoded text.
        app->PartBytes = p->content.size();
        out.Applications.push_back(std::move(*app));
      }
    }
  } else if (req.path == "/api/profile/create/multipart") {
    out.Kind = RequestKind::kTraceBatch;
    if (const Part* meta = req.part("metadata")) {
      simdjson::dom::parser parser;
      element m;
      out.JsonBytes += meta->content.size();
      // Batch stays unset if the metadata cannot be parsed, while the traces in the other fields
      // are read all the same.
      if (parseJson(parser, meta->content, "trace metadata", m, out.Problems)) {
        TraceBatch batch;
        array apps;
        if (m["apps"].get(apps) == simdjson::SUCCESS) {
          for (element a : apps) batch.Applications.emplace_back(text(a, "apiKey"), number(a, "traces"));
        }
        batch.Environment = text(m, "env");
        batch.Server = text(m, "server");
        batch.MachineId = text(m, "mid");
        out.Batch = std::move(batch);
      }
    } else {
      out.Problems.push_back("no metadata field");
    }
    for (const auto& p : req.parts) {
      if (p.name == "metadata") continue;
      if (!p.decoded) {
        undecoded(p);
        continue;
      }
      out.JsonBytes += p.decoded->size();
      for (auto& t : decodeTraces(*p.decoded, out.Problems)) out.Traces.push_back(std::move(t));
    }
  } else if (req.path == "/api/profile/create") {
    out.Kind = RequestKind::kSingleTrace;
    // Also the case when the Content-Transfer-Encoding header was missing or not base64, since
    // decodeContents() then leaves the body undecoded.
    if (!req.decodedBody) {
      out.Problems.push_back("body is not Base64 of gzip");
    } else {
      out.JsonBytes += req.decodedBody->size();
      out.Traces = decodeTraces(*req.decodedBody, out.Problems);
    }
  }
  return out;
}

}  // namespace gl::payload
