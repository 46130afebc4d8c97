#include "trace/span_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>

namespace gl {
namespace {

// A minimal valid span; tests splice one member into it.
std::string span(std::string_view extra) {
  std::string s = R"J({"s":"a","t":"b","ts":0,"d":10,"ms":0,"mc":0,"n":"php","l":0)J";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

std::string list(std::string_view extra) { return "[" + span(extra) + "]"; }

TEST(SpanCodecRead, AcceptsOrRejectsWholeMessage) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"null", true},
      {" null \n", true},
      {"[]", true},
      {list(""), true},
      {list("") + "\n", true},
      {list("") + " \t\r\n", true},
      {list("") + " x", false},
      {list("") + "[]", false},
      {list("") + "]", false},
      {"null x", false},
      {"", false},
      {"{}", false},
      {"[1]", false},
      {"[[]]", false},
      {list(R"J("d":-5)J"), false},
      {list(R"J("d":1.5)J"), false},
      {list(R"J("d":1e3)J"), false},
      {list(R"J("d":"15")J"), false},
      {list(R"J("d":01)J"), false},
      {list(R"J("d":18446744073709551615)J"), true},
      {list(R"J("d":18446744073709551616)J"), false},
      {list(R"J("l":4294967295)J"), true},
      {list(R"J("l":4294967296)J"), false},
      {list(R"J("ec":-1)J"), false},
      {list(R"J("n":5)J"), false},
      {list(R"J("n":null)J"), true},
      {list(R"J("zz":{"x":[1,{"y":null}],"z":"q"})J"), true},
      {list(R"J("zz":[1,2,[true,false]])J"), true},
      {list(R"J("zz":tru)J"), false},
      {list(R"J("zz":[1,,2])J"), false},
      {list(R"J("zz":"\x")J"), false},
      {list(R"J("z\u007a":{"\u0061b":[{"\u0063":tru}]})J"), false},
      {list(R"J("z\u007a":{"\u0061b":[{"\u0063":true}]})J"), true},
      {list(R"J("a":{"k":null})J"), false},
      {list(R"J("a":{"k":1})J"), false},
      {list(R"J("a":null)J"), true},
      {list(R"J("a":{})J"), true},
      {list(R"J("a":[])J"), false},
      {list(R"J("e":[{"v":"x","c":255}])J"), true},
      {list(R"J("e":[{"v":"x","c":256}])J"), false},
      {list(R"J("e":[null])J"), true},
      {list(R"J("e":{})J"), false},
      {list(R"J("stack":[{"line":-7}])J"), true},
      {list(R"J("stack":[{"line":1.0}])J"), false},
      {list(R"J("stack":[{"previousException":{"code":-3}}])J"), true},
      {list(R"J("data":{"main()":{"ct":1,"wt":-2,"pmu":3}})J"), true},
      {list(R"J("data":{"main()":null})J"), true},
      {list(R"J("data":{"main()":{"ct":"1"}})J"), false},
      {list(R"J("b":{"s":2,"d":5})J"), true},
      {list(R"J("b":{"s":-2})J"), false},
      {"[null]", true},
      {"[" + span("") + "," + span(R"J("d":true)J") + "]", false},
  };
  for (const auto& c : cases) {
    auto r = decodeSpanList(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload << (r ? "" : " -> " + r.error().Message);
  }
}

// The reader checks the JSON grammar itself: whatever is not one valid
// JSON value is rejected, wherever it sits, and blanks may stand between
// any two tokens.
TEST(SpanCodecRead, AcceptsOnlyValidJson) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += '[';
  for (int i = 0; i < 2000; ++i) deep += ']';
  std::string nested;
  for (int i = 0; i < 500; ++i) nested += R"J({"k":[)J";
  for (int i = 0; i < 500; ++i) nested += "]}";
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {R"J( [ {"d" : 5 , "n" :"x" ,"a":{ "k" : "v" } } ,null ] )J", true},
      {"[\n{\"d\":5\t}\r\n]", true},
      {R"J([{"s":"a",}])J", false},
      {R"J([{"s":"a"},])J", false},
      {R"J([{"s" "a"}])J", false},
      {R"J([{"s":"a" "t":"b"}])J", false},
      {R"J([{"s":"a"}{"s":"b"}])J", false},
      {R"J([{"s"}])J", false},
      {R"J([{:"a"}])J", false},
      {R"J([{,}])J", false},
      {R"J([{"s":"a"})J", false},
      {R"J([{"s":"a")J", false},
      {R"J([{"s":"a)J", false},
      {R"J([{"s":"a"x}])J", false},
      {R"J([{"d":5x}])J", false},
      {R"J([{"a":{"k":"v",}}])J", false},
      {R"J([{"a":{"k" "v"}}])J", false},
      {R"J([{"data":{"m":{"ct":1,}}}])J", false},
      {R"J([{"e":[{"v":"x"},]}])J", false},
      {R"J([{"e":[{"v":"x"} {"v":"y"}]}])J", false},
      {list(R"J("zz":[1 2])J"), false},
      {list(R"J("zz":[1,])J"), false},
      {list(R"J("zz":{"a":1,})J"), false},
      {list(R"J("zz":{1:2})J"), false},
      {list(R"J("zz":{"a"})J"), false},
      {list(R"J("zz":-0.5e+10)J"), true},
      {list(R"J("zz":1E-2)J"), true},
      {list(R"J("zz":123456789012345678901234567890)J"), true},
      {list(R"J("zz":-)J"), false},
      {list(R"J("zz":1.)J"), false},
      {list(R"J("zz":.5)J"), false},
      {list(R"J("zz":+1)J"), false},
      {list(R"J("zz":01)J"), false},
      {list(R"J("zz":1e)J"), false},
      {list(R"J("zz":1"x")J"), false},
      {list(R"J("zz":truex)J"), false},
      {list(R"J("zz":nul)J"), false},
      {list(R"J("zz":false)J"), true},
      {list(R"J("zz":"a\u12")J"), false},
      {list(R"J("zz":"\u00e9\t")J"), true},
      {list("\"zz\":\"a\tb\""), false},
      {list("\"zz\":" + deep), false},
      {list("\"zz\":" + nested), true},
      {list(R"J("d":5 )J"), true},
      {list(R"J("d":0)J"), true},
      {list(R"J("d":00)J"), false},
      {list(R"J("l":-0)J"), false},
      {list(R"J("stack":[{"line":-0}])J"), true},
      {list(R"J("stack":[{"line":-9223372036854775808}])J"), true},
      {list(R"J("stack":[{"line":-9223372036854775809}])J"), false},
      {list(R"J("stack":[{"line":9223372036854775807}])J"), true},
      {list(R"J("stack":[{"line":9223372036854775808}])J"), false},
      {list(R"J("stack":[{"line":--1}])J"), false},
      {"[", false},
      {"]", false},
      {" ", false},
      {"nul", false},
      {"null null", false},
      {"[null,]", false},
      {"[,null]", false},
  };
  for (const auto& c : cases) {
    auto r = decodeSpanList(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload.substr(0, 200) << (r ? "" : " -> " + r.error().Message);
  }
  auto line = decodeSpanList(list(R"J("stack":[{"line":-9223372036854775808}])J"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->front().Stack[0].Line, std::numeric_limits<int64_t>::min());
}

TEST(SpanCodecRead, RejectsPayloadsThatWouldBlowUpInMemory) {
  std::string empties = "[";
  for (int i = 0; i < 50000; ++i) empties += "{},";
  empties += "{}]";
  auto r = decodeSpanList(empties);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message.starts_with("json: span list: too many records for the size of the payload"))
      << r.error().Message;

  std::string frames = R"([{"n":"php","stack":[)";
  for (int i = 0; i < 50000; ++i) frames += "null,";
  frames += "null]}]";
  EXPECT_FALSE(decodeSpanList(frames));
}

// Maps far larger than usual, read the plain way and with a lone-span
// visitor that declines (the first span's map is then built last), and
// small ones after them.
TEST(SpanCodecRead, LargeAnnotationMapsThenSmallOnes) {
  struct Decline final : LoneSpanVisitor {
    bool take(const TraceSpan&, std::span<const AnnotationView>) override { return false; }
  } decline;
  std::string big = R"([{"n":"php","a":{)";
  for (int i = 0; i < 6000; ++i) big += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\",";
  big += R"("last":"x"}},{"n":"sql","a":{"y":"z"}}])";
  for (int round = 0; round < 2; ++round) {
    for (bool visit : {false, true}) {
      auto r = visit ? decodeSpanList(big, decline) : decodeSpanList(big);
      ASSERT_TRUE(r) << r.error().Message;
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ(r->at(0).Annotations.size(), 6001u);
      EXPECT_EQ(*r->at(0).Annotations.get("k5999"), "v5999");
      EXPECT_EQ(r->at(1).Annotations, (StringMap{{"y", "z"}}));
      auto small = visit ? decodeSpanList(R"([{"a":{"b":"c"}}])", decline) : decodeSpanList(R"([{"a":{"b":"c"}}])");
      ASSERT_TRUE(small);
      EXPECT_EQ(small->at(0).Annotations, (StringMap{{"b", "c"}}));
    }
  }
}

// The reader keeps its room between payloads of normal size and gives back
// what a payload over 1 MiB took, escaped texts and the first span's
// deferred map included, whether or not a visitor looks at the span.
TEST(SpanCodecRead, ScratchKeptForNormalPayloadsReleasedAfterHugeOnes) {
  struct Decline final : LoneSpanVisitor {
    bool take(const TraceSpan&, std::span<const AnnotationView>) override { return false; }
  } decline;
  std::string normal = "[" + span(R"("a":{"k":"v\n"})") + "," + span(R"("a":{"x":"y"})") + "]";
  std::string huge = "[" + span(R"("a":{"big":")" + std::string(3 << 20, 'x') + R"(\n","k":"v"})") + "]";
  ASSERT_TRUE(decodeSpanList(normal));
  const size_t kept = spanReaderScratchBytes();
  EXPECT_GT(kept, 0u) << "room kept for the next payload";
  ASSERT_TRUE(decodeSpanList(normal));
  EXPECT_EQ(spanReaderScratchBytes(), kept) << "reused, not grown";
  for (bool visit : {false, true}) {
    auto r = visit ? decodeSpanList(huge, decline) : decodeSpanList(huge);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->at(0).Annotations.get("big")->size(), (3u << 20) + 1);
    EXPECT_LT(spanReaderScratchBytes(), 64u * 1024) << "the huge payload's room is given back";
    auto again = decodeSpanList(normal);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->at(0).Annotations.get("k"), "v\n");
    EXPECT_LT(spanReaderScratchBytes(), 2 * kept) << "back to the room of a normal payload";
  }
}

TEST(SpanCodecRead, DecodesEveryField) {
  auto r = decodeSpanList(R"J([{"s":"s1","t":"t1","p":"p1","ts":1,"d":2,"ms":3,"mc":4,"n":"sql","l":5,
    "e":[{"v":"ev","t":6,"d":7,"ms":8,"mc":9,"c":10}],"b":{"s":11,"d":12},
    "stack":[{"function":"f","class":"C","file":"/a.php","line":13,"type":"->",
              "previousException":{"type":"E","message":"m","code":14}}],
    "data":{"b==>c":{"ct":1,"wt":2},"a==>b":{"ct":3,"wt":4,"pmu":5}},"ec":15,"a":{"k":"v"}}])J");
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_EQ(r->size(), 1u);
  const TraceSpan& s = r->front();
  EXPECT_EQ(s.SpanId, "s1");
  EXPECT_EQ(s.TraceId, "t1");
  EXPECT_EQ(s.ParentSpanId, "p1");
  EXPECT_EQ(s.Timestamp, 1u);
  EXPECT_EQ(s.Duration, 2u);
  EXPECT_EQ(s.MemoryStart, 3u);
  EXPECT_EQ(s.MemoryChange, 4u);
  EXPECT_EQ(s.Name, "sql");
  EXPECT_EQ(s.KnowsAboutLayerApi, 5u);
  EXPECT_EQ(s.Events, (std::vector<SpanEvent>{{"ev", 6, 7, 8, 9, 10}}));
  EXPECT_EQ(s.Batching, (SpanBatch{11, 12}));
  ASSERT_EQ(s.Stack.size(), 1u);
  EXPECT_EQ(s.Stack[0], (Stack{"f", "C", "/a.php", 13, "->", PreviousExceptionInfo{"E", "m", 14}}));
  EXPECT_EQ(s.Callgraph, (CallgraphMap{{"a==>b", {3, 4, 5}}, {"b==>c", {1, 2, 0}}}));
  EXPECT_EQ(s.ErrorCount, 15u);
  EXPECT_EQ(s.Annotations, (StringMap{{"k", "v"}}));
}

TEST(SpanCodecRead, NullsEmptiesAndDuplicates) {
  auto r = decodeSpanList(R"J([null, {"n":"x","n":"y","d":1,"d":null,"a":{"k":"1","k":"2","j":"3"},
    "e":[{"v":"first"}],"e":[null,{"v":"second"}],"stack":[null],"data":{},"b":{},
    "a2":{"nested":[1]},"s":null,"p":null}])J");
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], TraceSpan{});
  const TraceSpan& s = (*r)[1];
  EXPECT_EQ(s.Name, "y");
  EXPECT_EQ(s.Duration, 1u);  // a later null leaves the field as it was
  EXPECT_EQ(s.Annotations, (StringMap{{"j", "3"}, {"k", "2"}}));
  EXPECT_EQ(s.Events, (std::vector<SpanEvent>{{}, {"second"}}));
  EXPECT_EQ(s.Stack, (std::vector<Stack>{{}}));
  EXPECT_TRUE(s.Callgraph.empty());
  EXPECT_EQ(s.Batching, SpanBatch{});
  EXPECT_TRUE(s.SpanId.empty());
}

TEST(SpanCodecRead, StringsAreUnescapedAndRepaired) {
  auto r = decodeSpanList(
      "[{\"n\":\"a\\\"b\\\\c\\u00e9\\ud83d\\ude00\\n\",\"s\":\"bad\xff\",\"t\":\"\\ud800x\","
      "\"a\":{\"k\\u0031\":\"\\/\"}}]");
  ASSERT_TRUE(r) << r.error().Message;
  const TraceSpan& s = r->front();
  EXPECT_EQ(s.Name, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(s.SpanId, "bad\xEF\xBF\xBD");
  EXPECT_EQ(s.TraceId, "\xEF\xBF\xBDx");
  EXPECT_EQ(s.Annotations, (StringMap{{"k1", "/"}}));
}

TEST(SpanCodecRead, ErrorNamesTheField) {
  auto r = decodeSpanList(list(R"J("e":[{"c":256}])J"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "json: event \"c\": 256 is not an unsigned integer up to 255 (span 0)");
  r = decodeSpanList(list(R"J("a":{"k":null})J"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "json: annotations \"k\": expected string, got null (span 0)");
}

// Read in place in a buffer (the reader's padding written behind the
// text) or copied for want of room, a payload in its envelope gives the
// records it gives alone; invalid UTF-8 is repaired in a copy.
TEST(SpanCodecRead, InPlaceInTheEnvelopeAsAlone) {
  struct None final : LoneSpanVisitor {
    bool take(const TraceSpan&, std::span<const AnnotationView>) override { return false; }
  } none;
  for (std::string payload : {std::string(R"([{"n":"php","a":{"k":"v"}},{"n":"pdo","d":3}])"),
                              std::string("[{\"n\":\"bad \xff utf-8\"},{\"n\":\"x\"}]")}) {
    auto alone = decodeSpanList(payload);
    ASSERT_TRUE(alone) << alone.error().Message;
    for (size_t room : {64u, 10u}) {
      std::string buffer = payload + " }" + std::string(room, '\x7f');
      auto read = decodeSpanListInPlace(buffer, payload.size() + 2, none, PayloadEnd::kEnvelope);
      ASSERT_TRUE(read) << read.error().Message;
      EXPECT_EQ(*read, *alone) << payload << " room " << room;
      EXPECT_EQ(buffer.substr(0, payload.size() + 2), payload + " }") << "the text stays as it was";
    }
  }
}

TEST(SpanCodecWrite, MinimalSpanHasOnlyTheRequiredKeys) {
  TraceSpan s;
  s.SpanId = "a";
  s.TraceId = "b";
  s.Name = "php";
  EXPECT_EQ(encodeSpanList({s}), R"J([{"s":"a","t":"b","ts":0,"d":0,"ms":0,"mc":0,"n":"php","l":0}])J");
}

TEST(SpanCodecWrite, FullSpanRoundTrips) {
  const std::string text =
      R"J([{"s":"s1","t":"t1","p":"p1","ts":1,"d":2,"ms":3,"mc":4,"n":"sql","l":5,)J"
      R"J("e":[{"v":"ev","t":6,"d":7,"ms":8,"mc":9,"c":10},{"v":"","t":0,"d":0,"ms":0,"mc":0}],)J"
      R"J("b":{"s":11,"d":12},)J"
      R"J("stack":[{"function":"f","class":"C","file":"/a.php","line":-13,"type":"-\u003e",)J"
      R"J("previousException":{"type":"E","message":"m","code":14}},{"function":"g","class":""}],)J"
      R"J("data":{"a==\u003eb":{"ct":3,"wt":4,"pmu":5},"b==\u003ec":{"ct":1,"wt":2}},"ec":15,)J"
      R"J("a":{"k":"\u003cv\u003e \u0026"}}])J";
  auto r = decodeSpanList(text);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(encodeSpanList(*r), text);
}

}  // namespace
}  // namespace gl
