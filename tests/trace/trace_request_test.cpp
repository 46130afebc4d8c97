#include "trace/trace_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trace/operation_name.h"
#include "trace_test_support.h"

namespace gl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;

// Records every push in order.
struct FakeSink : TraceSink {
  std::vector<std::string> order;
  std::vector<std::unique_ptr<Profile>> profiles;
  std::vector<std::unique_ptr<errors::Error>> errors;
  std::vector<std::unique_ptr<Measurement>> measurements;
  std::vector<std::string> failures;

  void pushProfile(std::unique_ptr<Profile> p) override {
    order.push_back("profile");
    profiles.push_back(std::move(p));
  }
  void pushError(std::unique_ptr<errors::Error> e) override {
    order.push_back("error");
    errors.push_back(std::move(e));
  }
  void pushMeasurement(std::unique_ptr<Measurement> m) override {
    order.push_back("measurement");
    measurements.push_back(std::move(m));
  }
  void payloadDecodeFailed(std::string_view raw, const Error& e) override {
    order.push_back("decode-failed");
    failures.push_back(std::string(raw) + " | " + e.Message);
  }
};

const std::string kKey = "glmAabcdefghijklmnopqrstuv1a2b3c";

std::string fullTrace(uint64_t rootMicros) {
  return R"([{"n":"php","t":"tid","d":)" + std::to_string(rootMicros) + R"(,"ms":4096,"a":{"gl.key":")" + kKey +
         R"(","gl.s":"shop","gl.tx":"/cart","mode":"2"}},{"n":"redis","d":5}])";
}

std::string measurementOnly(uint64_t rootMicros) {
  return R"([{"n":"php","d":)" + std::to_string(rootMicros) + R"(,"a":{"gl.key":")" + kKey +
         R"(","gl.tx":"/x","http.status":"500"}}])";
}

TEST(HandleTraceV2Request, ProfileIsLoggedAndQueued) {
  LogCapture log(2, /*debug=*/true);
  FakeSink sink;
  handleTraceV2Request(fullTrace(2000000), sink, nullptr);
  EXPECT_THAT(sink.order, ElementsAre("profile"));
  EXPECT_THAT(log.lines(),
              ElementsAre("trace-received app=glmA***1a2b3c service=shop transaction=/cart response=2000000 mem=4 "
                          "error=false traceid=tid",
                          "received log profile (spans 2, calls 1, vars 1, tid tid, rid 0, pid 0, sid , op /cart)."));
}

TEST(HandleTraceV2Request, SlowResultsAreLoggedAtVerbosityOne) {
  struct Case {
    std::string payload;
    size_t lines;
  };
  const Case cases[] = {
      {fullTrace(2000000), 0},
      {fullTrace(2000001), 1},
      {measurementOnly(2000499), 0},  // 2000 ms
      {measurementOnly(2000500), 1},  // 2001 ms
  };
  for (const auto& c : cases) {
    LogCapture log(1);
    FakeSink sink;
    handleTraceV2Request(c.payload, sink, nullptr);
    EXPECT_EQ(sink.order.size(), 1u);
    EXPECT_EQ(log.lines().size(), c.lines) << c.payload;
  }
}

TEST(HandleTraceV2Request, MeasurementIsLoggedAndQueued) {
  LogCapture log(2);
  FakeSink sink;
  handleTraceV2Request(measurementOnly(1500), sink, nullptr);
  EXPECT_THAT(sink.order, ElementsAre("measurement"));
  EXPECT_THAT(log.lines(), ElementsAre("measurement-received app=glmA***1a2b3c service=__default transaction=/x "
                                       "response=2 mem=0 error=true"));
}

TEST(HandleTraceV2Request, UndecodablePayloadGoesToTheSinkOnly) {
  LogCapture log(4);
  FakeSink sink;
  handleTraceV2Request("[{\"n\":", sink, nullptr);
  EXPECT_THAT(sink.order, ElementsAre("decode-failed"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(HandleTraceV2Request, ParseErrorIsLoggedAtVerbosityThree) {
  LogCapture log(3);
  FakeSink sink;
  handleTraceV2Request("[]", sink, nullptr);
  EXPECT_THAT(sink.order, IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre("Error parsing trace: Empty trace with 0 spans cannot be parsed into anything."));
}

TEST(HandleTraceV2Request, SnapshotDecidesTheTags) {
  ApplicationSmallMap m = testing::smallMapWithTags(kKey, 2);
  std::string payload = R"([{"n":"php","d":1,"a":{"gl.key":")" + kKey + R"(","gl.tags":"a,b"}}])";
  FakeSink sink;
  handleTraceV2Request(payload, sink, &m);
  ASSERT_EQ(sink.measurements.size(), 1u);
  EXPECT_EQ(sink.measurements[0]->TransactionTags, (std::vector<std::string>{"a", "b"}));
}

// The rest of an envelope in a read buffer: the text, then room.
bool inEnvelope(std::string_view rest, FakeSink& sink) {
  std::string buffer(rest);
  buffer.append(64, 'x');  // what a read buffer may hold behind the value
  return handleTraceV2InEnvelope(buffer, rest.size(), sink, nullptr);
}

// A payload read where it stands in its envelope gives what the payload
// alone gives; anything but the envelope's closing brace behind it (or a
// payload that does not decode) leaves the sink untouched and says so, for
// the caller to decode the envelope whole.
TEST(HandleTraceV2InEnvelope, SameResultsOrNothing) {
  struct Case {
    std::string rest;
    bool handled;
    std::vector<std::string> order;
  } cases[] = {
      {fullTrace(2000) + "}", true, {"profile"}},
      {fullTrace(2000) + " \n}\r\n", true, {"profile"}},
      {measurementOnly(1500) + "}", true, {"measurement"}},
      {"null}", true, {}},
      {"[]}", true, {}},  // no trace: a parse error, logged as for the payload alone
      {fullTrace(2000), false, {}},
      {fullTrace(2000) + "}}", false, {}},
      {fullTrace(2000) + "]", false, {}},
      {fullTrace(2000) + R"(,"type":"php"})", false, {}},
      {fullTrace(2000) + "} x", false, {}},
      {"null,\"x\":1}", false, {}},
      {"[{\"n\":}", false, {}},
  };
  for (const auto& c : cases) {
    FakeSink sink;
    EXPECT_EQ(inEnvelope(c.rest, sink), c.handled) << c.rest;
    EXPECT_EQ(sink.order, c.order) << c.rest;
    EXPECT_THAT(sink.failures, IsEmpty());
  }
  FakeSink alone, inEnvelopeSink;
  handleTraceV2Request(fullTrace(2000), alone, nullptr);
  ASSERT_TRUE(inEnvelope(fullTrace(2000) + "}", inEnvelopeSink));
  ASSERT_EQ(alone.profiles.size(), 1u);
  ASSERT_EQ(inEnvelopeSink.profiles.size(), 1u);
  const Profile &a = *alone.profiles[0], &b = *inEnvelopeSink.profiles[0];
  EXPECT_EQ(std::tie(b.ApiKey, b.Service, b.Operation, b.WallTime, b.Memory),
            std::tie(a.ApiKey, a.Service, a.Operation, a.WallTime, a.Memory));
  EXPECT_EQ(b.Spans.size(), a.Spans.size());
}

TEST(CleanOperationName, CutsAtQueryAndTrimsNuls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/products?page=2", "/products"},  {"?page=2", "?page=2"},     {"/a?b?c", "/a"}, {"/cart ", "/cart "},
      {std::string("\0/x\0\0", 5), "/x"}, {std::string("\0", 1), ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanOperationName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace gl
