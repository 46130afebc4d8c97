// The payload decoder read against the daemon's own writers: histograms
// recorded and exported by the daemon's HDR code must give the daemon's
// percentiles back, an interval written by the daemon's JSON writer must
// come back with its figures, and hostile texts must be refused with a
// problem line, never read past their bounds.
#include "payload_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "aggregate/aggregated.h"
#include "transport/encode.h"
#include "util/json_writer.h"

namespace gl::payload {
namespace {

template <class H>
std::string snapshotJson(const H& h) {
  std::string out;
  json::Writer w(out);
  writeJson(w, hdrExport(h));
  return out;
}

// The slot of the largest recorded value, as the daemon lays it out.
template <class H>
int64_t highestOfLargest(const H& h, int64_t largest) {
  return h.highestEquivalentValue(h.countsIndex(static_cast<uint64_t>(largest)));
}

template <class H>
void expectSameReading(const H& recorded, int64_t largest, const std::string& what) {
  std::string problem;
  auto h = Histogram::parse(snapshotJson(recorded), problem);
  ASSERT_TRUE(h) << what << ": " << problem;
  EXPECT_EQ(h->totalCount(), recorded.totalCount()) << what;
  for (double q : {0.0, 1.0, 25.0, 50.0, 90.0, 95.0, 99.0, 99.9, 100.0, 150.0}) {
    EXPECT_EQ(h->valueAtPercentile(q), recorded.valueAtPercentile(q)) << what << " at " << q;
  }
  EXPECT_EQ(h->maxValue(), recorded.totalCount() ? highestOfLargest(recorded, largest) : 0) << what;
  int64_t slotsTotal = 0;
  for (const auto& s : h->slots()) {
    EXPECT_EQ(s.Count, recorded.countAt(recorded.countsIndex(static_cast<uint64_t>(s.Lowest)))) << what;
    EXPECT_EQ(s.Highest, highestOfLargest(recorded, s.Lowest)) << what;
    slotsTotal += s.Count;
  }
  EXPECT_EQ(slotsTotal, recorded.totalCount()) << what;
}

TEST(PayloadDecoderTest, HistogramsReadBackAsTheDaemonCountedThem) {
  std::mt19937 random(7);
  struct Case {
    const char* name;
    std::vector<int64_t> values;
  };
  std::vector<int64_t> spread;
  std::lognormal_distribution<double> times(4.0, 1.5);
  for (int i = 0; i < 5000; i++) spread.push_back(std::min<int64_t>(static_cast<int64_t>(times(random)), 65535));
  const Case cases[] = {
      {"empty", {}},
      {"one value", {42}},
      {"zero and one", {0, 1}},
      {"bucket edges", {255, 256, 257, 511, 512, 1023, 1024, 60000, 65535}},
      {"the slowest request far out", {3, 3, 3, 4, 5, 59000}},
      {"log-normal request times", spread},
  };
  for (const Case& c : cases) {
    HdrHistogram service(kHistogramLowest, kHistogramHighest, 2);
    TransactionHistogram transaction;
    int64_t largest = 0;
    for (int64_t v : c.values) {
      service.record(v);
      transaction.record(v);
      largest = std::max(largest, v);
    }
    expectSameReading(service, largest, std::string(c.name) + " (service, 2 figures)");
    expectSameReading(transaction, largest, std::string(c.name) + " (transaction, 1 figure)");
  }
}

TEST(PayloadDecoderTest, RefusesHistogramsThatDoNotFitTheirParameters) {
  struct Case {
    const char* json;
    const char* problem;
  };
  const Case cases[] = {
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[-1280,1]})", "runs past its 1280 slots"},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[-1279,1,1]})", "runs past its 1280 slots"},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[-9223372036854775808,1]})", "runs past"},
      {R"({"ltv":1,"htv":60000,"sf":2,"v":[-9223372036854775807,-9223372036854775807]})", "runs past"},
      {R"({"ltv":1,"htv":60000,"sf":0})", "out of range"},
      {R"({"ltv":1,"htv":60000,"sf":6})", "out of range"},
      {R"({"ltv":0,"htv":60000,"sf":2})", "out of range"},
      {R"({"ltv":1,"htv":1,"sf":2})", "out of range"},
      {R"({"ltv":1,"htv":18446744073709551615,"sf":2})", "out of range"},
      {R"({"ltv":"1","htv":60000,"sf":2})", "out of range"},
      {R"([1,2,3])", "out of range"},
      {R"({"ltv":1,)", "not JSON"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(Histogram::parse(c.json, problem)) << c.json;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.json << ": " << problem;
  }
  // Counts that add up beyond 64 bits stop at the largest total.
  std::string problem;
  auto h = Histogram::parse(R"({"ltv":1,"htv":60000,"sf":2,"v":[9223372036854775807,5]})", problem);
  ASSERT_TRUE(h) << problem;
  EXPECT_EQ(h->totalCount(), INT64_MAX);
  EXPECT_EQ(h->maxValue(), 1);
  EXPECT_EQ(h->valueAtPercentile(100), 0) << "the saturated total is reached in the first slot";
}

// One interval as the daemon writes it after export: {key: interval}.
std::string intervalJson(const std::string& key, AggregatedMeasurements m) {
  for (auto& [name, s] : m.Services) s.ResponseSnapshot = hdrExport(s.ResponseHistogram);
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key(key);
  writeJson(w, m);
  w.endObject();
  return out;
}

TEST(PayloadDecoderTest, ReadsAnIntervalAsTheDaemonWroteIt) {
  const std::string key = "glmDecoderTest000000000000000001";
  AggregatedMeasurements m = AggregatedMeasurements::create();
  AggregatedService shop = AggregatedService::create();
  for (int64_t wt : {12, 15, 18, 40, 41, 250, 900}) shop.ResponseHistogram.record(wt);
  shop.Count = 7;
  shop.ErrorCount = 2;
  shop.StatusCodes = {{200, 5}, {500, 2}};
  AggregatedOperation& show = shop.Operations.try_emplace("ProductController::show").first->second;
  show.Count = 7;
  show.Impact = 1276;
  show.Max = 900;
  show.Percentile95 = 900;
  show.Average = 182;
  m.Services.try_emplace("shop", std::move(shop));
  errors::AggregatedError error;
  error.Id = "5f1c1d9a-0000-4000-8000-000000000001";
  error.Occurances = 3;
  error.Service = "shop";
  error.Error.Message = "<script>alert(1)</script>";
  error.Error.Level = "error";
  error.Error.Type = std::string("RuntimeException");
  error.Operations["ProductController::show"] = 3;
  m.Errors["fp1"] = error;
  std::string json = intervalJson(key, m);

  std::vector<std::string> problems;
  auto app = decodeApplication(key, json, problems);
  ASSERT_TRUE(app) << json;
  EXPECT_EQ(problems, std::vector<std::string>{});
  const Service* decoded = nullptr;
  for (const auto& s : app->Services) {
    if (s.Name == "shop") decoded = &s;
  }
  ASSERT_TRUE(decoded) << json;
  EXPECT_EQ(decoded->Requests, 7);
  EXPECT_EQ(decoded->Errors, 2);
  ASSERT_TRUE(decoded->Times);
  HdrHistogram again(kHistogramLowest, kHistogramHighest, 2);
  for (int64_t wt : {12, 15, 18, 40, 41, 250, 900}) again.record(wt);
  EXPECT_EQ(decoded->Times->valueAtPercentile(95), again.valueAtPercentile(95));
  EXPECT_EQ(decoded->StatusCodes, (Counts{{"200", 5}, {"500", 2}}));
  ASSERT_EQ(decoded->Transactions.size(), 1u);
  EXPECT_EQ(decoded->Transactions[0].Name, "ProductController::show");
  EXPECT_EQ(decoded->Transactions[0].Impact, 1276);
  ASSERT_EQ(app->Errors.size(), 1u);
  EXPECT_EQ(app->Errors[0].Occurrences, 3);
  EXPECT_EQ(app->Errors[0].Message, "<script>alert(1)</script>") << "texts come back as sent";
  EXPECT_EQ(app->Errors[0].Type, std::optional<std::string>("RuntimeException"));
  EXPECT_EQ(app->Errors[0].Transactions, (Counts{{"ProductController::show", 3}}));
}

TEST(PayloadDecoderTest, DecodesASubmissionAndNamesWhatItCannotRead) {
  const std::string key = "glmDecoderTest000000000000000001";
  Request req;
  req.path = "/api/performance/multipart";
  req.parts.push_back({"metadata",
                       R"({"lastRev":3,"apps":["glmUnreadable","glmDecoderTest000000000000000001"],"server":"web1",)"
                       R"("req":7,"debug":{"startup_time":17,"measurements":7,"mid":"abc","host_type":"docker",)"
                       R"("phpinfo":{"cli":{},"web":{"sapi":"fpm-fcgi","extensions":{"php":"8.2"}}},)"
                       R"("backend_errors":{"timeouts":1},"dropped":{"uploads_skipped":4}}})",
                       std::nullopt});
  req.parts.push_back({"glmUnreadable", "not base64!", std::nullopt});
  req.parts.push_back({key, encode(intervalJson(key, AggregatedMeasurements::create())), std::nullopt});
  decodeContents(req);
  Decoded d = decode(req);
  EXPECT_EQ(d.Kind, RequestKind::kMeasurements);
  ASSERT_TRUE(d.Meta);
  EXPECT_EQ(d.Meta->Server, "web1");
  EXPECT_EQ(d.Meta->Requests, 7);
  EXPECT_EQ(d.Meta->StartupTime, 17);
  EXPECT_EQ(d.Meta->Counters, (Counts{{"measurements", 7}}));
  EXPECT_EQ(d.Meta->BackendErrors, (Counts{{"timeouts", 1}}));
  EXPECT_EQ(d.Meta->Dropped, (Counts{{"uploads_skipped", 4}}));
  EXPECT_FALSE(d.Meta->Cli.described());
  EXPECT_EQ(d.Meta->Web.phpVersion(), "8.2");
  ASSERT_EQ(d.Applications.size(), 1u);
  EXPECT_EQ(d.Applications[0].ApiKey, key);
  EXPECT_EQ(d.Applications[0].Services.size(), 1u) << "an interval starts with __default";
  EXPECT_EQ(d.Problems, std::vector<std::string>{"field glmUnreadable is not Base64 of gzip"});

  // A single trace upload, and one whose body is not what it says.
  Request single;
  single.path = "/api/profile/create";
  single.headers.emplace("Content-Transfer-Encoding", "base64");
  single.body = encode(
      R"({"apiKey":"k","op":"GET /","wt":12,"err":true,"spans":[{"n":"app","b":[0],"e":[12000],"i":0,)"
      R"("a":{"title":"/"},"t":""},{"n":"sql","b":[100],"e":[900],"i":1,"a":{"sql":"SELECT ?"},"bt":{"s":3,"d":700}}],)"
      R"("vars":{"v":"2","gl.ref":"r1"},"ParsedCanary":true})");
  decodeContents(single);
  Decoded t = decode(single);
  EXPECT_EQ(t.Kind, RequestKind::kSingleTrace);
  ASSERT_EQ(t.Traces.size(), 1u);
  EXPECT_TRUE(t.Traces[0].developerTriggered());
  EXPECT_TRUE(t.Traces[0].Prepared);
  ASSERT_EQ(t.Traces[0].Spans.size(), 2u);
  EXPECT_EQ(t.Traces[0].Spans[1].Stop, 900);
  EXPECT_EQ(t.Traces[0].Spans[1].BatchCount, 3);
  EXPECT_EQ(t.Traces[0].Spans[1].annotation("sql"), "SELECT ?");
  single.body = "H4sI";
  decodeContents(single);
  EXPECT_EQ(decode(single).Problems, std::vector<std::string>{"body is not Base64 of gzip"});
}

TEST(PayloadDecoderTest, GunzipRefusesTrailingBytesAndBrokenStreams) {
  std::string gz = *decodeBase64(encode("hello"));
  EXPECT_EQ(gunzip(gz), std::optional<std::string>("hello"));
  EXPECT_FALSE(gunzip(gz + "x"));
  EXPECT_FALSE(gunzip(gz.substr(0, gz.size() - 3)));
  EXPECT_FALSE(decodeBase64("abc"));
  EXPECT_EQ(decodeBase64("aGk="), std::optional<std::string>("hi"));
}

}  // namespace
}  // namespace gl::payload
