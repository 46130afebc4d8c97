/*
 * Feeds small JSON span lists through the trace parser and checks whether a failure, a measurement
 * or a full profile comes out, and what it holds. The text is decoded into spans first, then
 * parsed together with a per-application map that supplies the known transaction tags. Rules with
 * several variants sit in tables of cases, and a loop names the failing case by its annotations,
 * payload or label. Later tests compare the JSON written for a profile, the log text of a span
 * list, and the one-step decode-and-parse path against the two separate steps.
 */
#include "trace/span_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/debug_info.h"
#include "trace_test_support.h"

namespace gl {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::spansFrom;

// Default-constructed map for tests that do not depend on application settings. It has to be
// declared before parse, which uses it as a default argument.
const ApplicationSmallMap kNoConfig;

// Runs the two steps in order: spansFrom turns the text into spans, then parseTraceV2 takes that
// list together with the map.
ParsedTrace parse(std::string_view json, const ApplicationSmallMap& m = kNoConfig) {
  return parseTraceV2(spansFrom(json), m);
}

// A root span with the given annotations (JSON members) and a child span,
// so that the message is a full trace unless a rule says otherwise.
std::string rootAndChild(std::string_view annotations, std::string_view rootExtra = "") {
  // Several expectations rest on these numbers: 2048 + 1024 bytes give a Memory of 3, the duration
  // 3000 becomes the WallTime, and the child's 50 shows up as redis time.
  std::string root = R"({"s":"r","t":"trace-1","p":"caller","ts":0,"d":3000,"ms":2048,"mc":1024,"n":"php","l":0)";
  // Both arguments are pasted in as they are, so they must be valid JSON members without outer
  // braces or a leading comma.
  if (!rootExtra.empty()) root += std::string(",") + std::string(rootExtra);
  // With no annotations the "a" member is left out altogether instead of being sent as an empty
  // object, which lets a test cover a root span without annotations.
  if (!annotations.empty()) root += std::string(R"(,"a":{)") + std::string(annotations) + "}";
  root += "}";
  return "[" + root + R"(,{"s":"c","t":"trace-1","ts":100,"d":50,"ms":0,"mc":0,"n":"redis","l":0}])";
}

// Covers results that end before a profile is built. A Trace and a Failure are never set together
// here, and a failed message leaves no measurement where that is checked.
TEST(parseTraceV2, FailuresAndMeasurementOnlyShortcuts) {
  ParsedTrace empty = parse("[]");
  ASSERT_TRUE(empty.Failure);
  EXPECT_EQ(empty.Failure->Message, "Empty trace with 0 spans cannot be parsed into anything.");
  EXPECT_FALSE(empty.Trace);
  EXPECT_TRUE(empty.Measurements.empty());

  // One span with at most one call-graph entry: a measurement, name unchecked.
  ParsedTrace single = parse(R"([{"n":"sql","d":1499,"data":{"x":{"ct":1,"wt":2}},"a":{"gl.key":"k"}}])");
  EXPECT_FALSE(single.Failure);
  EXPECT_FALSE(single.Trace);
  ASSERT_EQ(single.Measurements.size(), 1u);
  // The span lasts 1499 and the measurement holds whole thousands, so 1 is left.
  EXPECT_EQ(single.Measurements[0]->WallTime, 1);

  // The missing annotations are an error here because the root is alone and takes the measurement
  // path. With a child span the same gap is accepted and the operation becomes "default".
  ParsedTrace noAnnotations = parse(R"([{"n":"php","d":5}])");
  ASSERT_TRUE(noAnnotations.Failure);
  EXPECT_EQ(noAnnotations.Failure->Message, "Root span has no annotations");
  EXPECT_TRUE(noAnnotations.Measurements.empty());

  // A second call-graph entry takes the lone span off the measurement path, so now its name is
  // checked and "sql" is refused.
  ParsedTrace twoEntries = parse(R"([{"n":"sql","data":{"x":{"ct":1,"wt":2},"y":{"ct":1,"wt":2}}}])");
  ASSERT_TRUE(twoEntries.Failure);
  EXPECT_EQ(twoEntries.Failure->Message, "Invalid span does not start with a 'php' span but with 'sql'");
  EXPECT_FALSE(twoEntries.Trace);
}

// The php span exists but comes second. The parse still fails, and the log tells where that span
// was found, counting from 0, so the second span is position 1.
TEST(parseTraceV2, MissingRootSpanIsLoggedWithAnonymizedKey) {
  // Created before the parse so that the lines logged during it are captured.
  LogCapture log(3);
  ParsedTrace r = parse(
      R"([{"n":"sql","s":"a","t":"b"},{"n":"php","s":"c","t":"b","a":{"gl.key":"glmAabcdefghijklmnopqrstuv1a2b3c"}}])");
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Message, "Invalid span does not start with a 'php' span but with 'sql'");
  // The logged spans are written out anew, so fields absent from the input appear as 0. The key
  // keeps its first four and last six characters around a fixed "***".
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Message received with missing starting 'php' span. Type: "
                  R"([{"s":"a","t":"b","ts":0,"d":0,"ms":0,"mc":0,"n":"sql","l":0},)"
                  R"({"s":"c","t":"b","ts":0,"d":0,"ms":0,"mc":0,"n":"php","l":0,"a":{"gl.key":"glmA***1a2b3c"}}])",
                  "PHP span found at position: 1"));
}

// Pins down when a message yields a profile and when just a measurement. Mode 2 gives a profile
// with or without a call graph, and mode 1 gives a measurement even with one. Without a mode, an
// m.sql annotation and no call graph mean a measurement; its presence is enough, since the value
// "0" still counts.
TEST(parseTraceV2, MeasurementOnlyDecision) {
  struct Case {
    std::string name;
    std::string json;
    // True when a profile is expected, false when a single measurement is.
    bool profile;
  };
  // Two entries are needed, because a call graph with one entry does not count as a real one for a
  // lone span.
  const std::string twoEntries = R"("data":{"a":{"ct":1,"wt":1},"b":{"ct":1,"wt":1}})";
  const Case cases[] = {
      {"root alone without call graph", R"([{"n":"php","d":5,"a":{"gl.key":"k"}}])", false},
      {"mode 2 with call graph", rootAndChild(R"("mode":"2")", twoEntries), true},
      {"mode 1 with call graph", rootAndChild(R"("mode":"1")", twoEntries), false},
      {"no mode, no call graph, m.sql", rootAndChild(R"("m.sql":"0")"), false},
      {"no mode, call graph, m.sql", rootAndChild(R"("m.sql":"7")", twoEntries), true},
      {"mode 2, no call graph, m.sql", rootAndChild(R"("mode":"2","m.sql":"7")"), true},
      {"no mode, no call graph", rootAndChild(R"("gl.key":"k")"), true},
      {"two roots, the later mode wins", R"([{"n":"php","a":{"mode":"1"}},{"n":"php","a":{"mode":"2"}},{"n":"redis"}])",
       true},
  };
  for (const auto& c : cases) {
    ParsedTrace r = parse(c.json);
    EXPECT_EQ(r.Trace != nullptr, c.profile) << c.name;
    // The two outcomes exclude each other: a profile comes with no measurement, and without a
    // profile there is exactly one.
    EXPECT_EQ(r.Measurements.size(), c.profile ? 0u : 1u) << c.name;
    EXPECT_FALSE(r.Failure) << c.name;
  }
}

// The mode "2" in the annotations is essential: m.sql without a call graph or mode would turn this
// message into a measurement and leave no Trace to inspect.
TEST(parseTraceV2, ProfileFromRootSpan) {
  ParsedTrace r = parse(rootAndChild(
      R"("gl.key":"key1","gl.s":"shop","gl.tx":"/checkout?step=2","http.url":"/a?b?c","http.host":"h",)"
      R"("http.method":"GET","http.status":"503","php.sapi":"fpm-fcgi","ext.version":"1","php.version":"8.2",)"
      R"("custom":"x","query":"override","m.sqlite":"500","m.sql":"900","m.redis":"-3","m.http":"x","mode":"2")"));
  ASSERT_TRUE(r.Trace);
  const Profile& p = *r.Trace;
  EXPECT_EQ(p.ApiKey, "key1");
  EXPECT_EQ(p.Service, "shop");
  // The query string is cut off, so "/checkout?step=2" becomes "/checkout".
  EXPECT_EQ(p.Operation, "/checkout");
  EXPECT_EQ(p.WallTime, 3000);
  // 2048 at the start plus 1024 of change is 3072 bytes, which is 3 in units of 1024.
  EXPECT_EQ(p.Memory, 3);
  EXPECT_EQ(p.StatusCode, 503);
  EXPECT_TRUE(p.Error);
  EXPECT_EQ(p.TraceId, "trace-1");
  EXPECT_EQ(p.ParentSpanId, "caller");
  EXPECT_EQ(p.Variables, (StringMap{{"v", "2"}}));
  // The root span carries no call graph, so a single main() entry is made with one call and the
  // root's duration of 3000.
  EXPECT_EQ(p.Callgraph, (CallgraphMap{{"main()", {1, 3000, 0}}}));
  // m.sqlite counts as sql, m.sql is no layer key; the child redis span adds its 50.
  EXPECT_EQ(p.Downstream, (DownstreamMap{{"redis", 50}, {"sql", 500}}));
  ASSERT_EQ(p.Spans.size(), 2u);
  const Span& root = p.Spans[0];
  EXPECT_EQ(root.Name, "app");
  EXPECT_EQ(root.Starts, std::vector<int64_t>{0});
  EXPECT_EQ(root.Stops, std::vector<int64_t>{3000});
  // Annotations that were moved into profile fields, such as gl.key and php.sapi, are gone, while
  // the http ones and unknown ones stay. The URL is cut at its first question mark, "/a?b?c" to
  // "/a", and also serves as the title. Unusable values like "x" and "-3" remain as text but add
  // nothing to Downstream: redis stays at 50, not 47.
  EXPECT_EQ(root.Annotations, (StringMap{{"custom", "x"},
                                         {"http.host", "h"},
                                         {"http.method", "GET"},
                                         {"http.status", "503"},
                                         {"http.url", "/a"},
                                         {"m.http", "x"},
                                         {"m.redis", "-3"},
                                         {"m.sql", "900"},
                                         {"m.sqlite", "500"},
                                         {"mode", "2"},
                                         {"query", "override"},
                                         {"title", "/a"}}));
  EXPECT_EQ(p.Spans[1].Name, "redis");
  EXPECT_EQ(p.Spans[1].Index, 1u);
  // The stop is the start plus the duration, 100 + 50.
  EXPECT_EQ(p.Spans[1].Stops, std::vector<int64_t>{150});
}

// The ":cli" suffix follows a fixed precedence: gl.web "1" beats gl.rt, and gl.rt beats php.sapi.
// The suffix is added to an explicit service name as well as to "__default".
TEST(parseTraceV2, ServiceNames) {
  struct Case {
    std::string annotations;
    std::string service;
  };
  const Case cases[] = {
      {R"("php.sapi":"fpm-fcgi")", "__default"},
      {R"("php.sapi":"cli")", "__default:cli"},
      {R"("gl.rt":"c","php.sapi":"fpm-fcgi")", "__default:cli"},
      {R"("gl.web":"1","gl.rt":"c","php.sapi":"cli")", "__default"},
      {R"("gl.rt":"w","php.sapi":"cli")", "__default"},
      {R"("gl.s":"shop","php.sapi":"cli")", "shop:cli"},
  };
  for (const auto& c : cases) {
    ParsedTrace r = parse(rootAndChild(c.annotations));
    // An ASSERT leaves the whole test, so the cases after a missing Trace are not run. It also
    // guards the dereference on the next line.
    ASSERT_TRUE(r.Trace) << c.annotations;
    EXPECT_EQ(r.Trace->Service, c.service) << c.annotations;
  }
}

// The identifier joins the sapi, the major and minor version and the pool name with underscores.
// For cli the pool is left out though fpm.args names one, but the last underscore stays:
// "cli_8.3_". A differently cased "PHP.Version" key is still found, and without a version there is
// no group.
TEST(parseTraceV2, ProcessGroupFromRootAnnotations) {
  struct Case {
    std::string annotations;
    const char* identifier;  // nullptr: no group
  };
  const Case cases[] = {
      {R"("php.sapi":"fpm-fcgi","php.version":"8.2.12","fpm.args":"php-fpm: pool www")", "fpm-fcgi_8.2_www"},
      {R"("php.sapi":"cli","PHP.Version":"8.3.0RC1","fpm.args":"php-fpm: pool www")", "cli_8.3_"},
      {R"("php.sapi":"fpm-fcgi","fpm.args":"php-fpm: pool www")", nullptr},
  };
  for (const auto& c : cases) {
    ParsedTrace r = parse(rootAndChild(c.annotations));
    ASSERT_TRUE(r.Trace) << c.annotations;
    // The null case has to be split off first, since there is no group whose identifier could be
    // compared.
    if (!c.identifier) {
      EXPECT_FALSE(r.Trace->ProcessGroup) << c.annotations;
    } else {
      ASSERT_TRUE(r.Trace->ProcessGroup) << c.annotations;
      EXPECT_EQ(r.Trace->ProcessGroup->Identifier, c.identifier);
    }
  }
}

// An http.status of 503 marks an error and 499 does not; text that is no number gives status 0 but
// stays as an annotation. The exit status matters for cli alone: 2 is an error, while under
// fpm-fcgi it is ignored and dropped. For cli the title is the last path part of the script, "bin"
// for "/srv/bin/" and "." when no script is given, unless a title was sent.
TEST(parseTraceV2, StatusExitStatusAndTitle) {
  struct Case {
    std::string annotations;
    int64_t status;
    bool error;
    StringMap rootAnnotations;
  };
  const Case cases[] = {
      {R"("http.status":"503")", 503, true, {{"http.status", "503"}}},
      {R"("http.status":"499")", 499, false, {{"http.status", "499"}}},
      {R"("http.status":"abc")", 0, false, {{"http.status", "abc"}}},
      {R"("php.sapi":"cli","php.exit_status":"0","php.script":"/srv/bin/run.php")",
       0,
       false,
       {{"php.exit_status", "0"}, {"title", "run.php"}}},
      {R"("php.sapi":"cli","php.exit_status":"2","php.script":"/srv/bin/")",
       0,
       true,
       {{"php.exit_status", "2"}, {"title", "bin"}}},
      {R"("php.sapi":"cli","php.exit_status":"x")", 0, false, {{"php.exit_status", "x"}, {"title", "."}}},
      {R"("php.sapi":"fpm-fcgi","php.exit_status":"2")", 0, false, {}},
      {R"("php.sapi":"cli","php.script":"///","title":"mine")", 0, false, {{"title", "mine"}}},
  };
  for (const auto& c : cases) {
    ParsedTrace r = parse(rootAndChild(c.annotations));
    ASSERT_TRUE(r.Trace) << c.annotations;
    EXPECT_EQ(r.Trace->StatusCode, c.status) << c.annotations;
    EXPECT_EQ(r.Trace->Error, c.error) << c.annotations;
    EXPECT_EQ(r.Trace->Spans[0].Annotations, c.rootAnnotations) << c.annotations;
  }
}

TEST(parseTraceV2, OperationNames) {
  struct Case {
    std::string annotations;
    std::string operation;
  };
  const Case cases[] = {
      {R"("gl.tx":"/search?q=x")", "/search"},
      {R"("php.script":"/srv/index.php")", "/srv/index.php"},
      {"", "default"},
      {R"("gl.tx":"\u0000","php.script":"\u0000")", ""},  // unlike a measurement, no "default" here
  };
  for (const auto& c : cases) {
    ParsedTrace r = parse(rootAndChild(c.annotations));
    ASSERT_TRUE(r.Trace) << c.annotations;
    EXPECT_EQ(r.Trace->Operation, c.operation) << c.annotations;
  }
}

// A child adds its duration to a layer chosen by its exact, case-sensitive name: predis counts as
// redis, memcached as cache, while "Redis" and twig count nowhere. An "l" of 3 keeps the span out;
// 0, 7 or a missing value let it in. A batch duration replaces the span's own, so 90 is counted
// and not 40 or 130.
TEST(parseTraceV2, DownstreamOfChildSpans) {
  struct Case {
    std::string child;
    DownstreamMap downstream;
  };
  const Case cases[] = {
      {R"({"n":"redis","d":40,"l":3})", {}},
      {R"({"n":"redis","d":40,"l":0})", {{"redis", 40}}},
      {R"({"n":"redis","d":40,"l":7})", {{"redis", 40}}},
      {R"({"n":"redis","d":40,"l":0,"b":{"s":4,"d":90}})", {{"redis", 90}}},
      {R"({"n":"predis","d":40})", {{"redis", 40}}},
      {R"({"n":"memcached","d":40})", {{"cache", 40}}},
      {R"({"n":"Redis","d":40})", {}},
      {R"({"n":"twig","d":40})", {}},
      // Huge durations are held at the limit, not wrapped.
      {R"({"n":"redis","d":9223372036854775807},{"n":"predis","d":9223372036854775807})", {{"redis", INT64_MAX}}},
  };
  for (const auto& c : cases) {
    // The child text is spliced in before the closing bracket, so one case can hold two spans, as
    // the one with the huge durations does.
    ParsedTrace r = parse(R"([{"n":"php","d":100,"a":{"mode":"2"}},)" + c.child + "]");
    ASSERT_TRUE(r.Trace) << c.child;
    EXPECT_EQ(r.Trace->Downstream, c.downstream) << c.child;
  }
}

TEST(parseTraceV2, ChildSpansKeepTheirDataAndBatching) {
  ParsedTrace r = parse(R"([{"n":"php","d":100,"a":{"mode":"2"}},
    {"n":"kafka","s":"x","p":"r","ts":5,"d":7,"ms":10,"mc":20,"ec":2,"l":0,
     "e":[{"v":"e1","t":6}],"stack":[{"function":"f","class":""}],"b":{"s":3,"d":21},"a":{"k":"v"}},
    {"n":"event","d":1}])");
  ASSERT_TRUE(r.Trace);
  ASSERT_EQ(r.Trace->Spans.size(), 3u);
  const Span& s = r.Trace->Spans[1];
  EXPECT_EQ(s.Name, "kafka");
  EXPECT_EQ(s.Index, 1u);
  // The child's own id "x" from the input is not kept, but its parent id is.
  EXPECT_EQ(s.SpanId, "");
  EXPECT_EQ(s.ParentSpanId, "r");
  EXPECT_EQ(s.MemoryStart, 10u);
  EXPECT_EQ(s.MemoryChange, 20u);
  EXPECT_EQ(s.ErrorCount, 2u);
  EXPECT_EQ(s.Starts, std::vector<int64_t>{5});
  // 5 + 7: the batch duration of 21 has no effect on the stop time.
  EXPECT_EQ(s.Stops, std::vector<int64_t>{12});
  EXPECT_EQ(s.Events, (std::vector<SpanEvent>{{"e1", 6}}));
  EXPECT_EQ(s.Stack.at(0).Function, "f");
  EXPECT_EQ(s.Batching, (SpanBatch{3, 21}));
  // The batch is also copied into the annotations as text, next to those that were sent.
  EXPECT_EQ(s.Annotations, (StringMap{{"k", "v"}, {"repeat_count", "3"}, {"repeat_wt", "21"}}));
  EXPECT_EQ(r.Trace->Downstream, (DownstreamMap{{"queue", 21}}));
  EXPECT_FALSE(r.Trace->Spans[2].Annotations);  // unknown category: no map received, none made
}

// When two php spans arrive, the later one sets the key, service, operation, duration and trace
// id, yet both remain in the span list as "app".
TEST(parseTraceV2, SecondRootSpanOverrides) {
  ParsedTrace r = parse(R"([
    {"n":"php","t":"t1","d":100,"data":{"a":{"ct":1,"wt":1},"b":{"ct":1,"wt":1}},
     "a":{"gl.key":"k1","gl.s":"one","gl.tx":"op1"}},
    {"n":"php","t":"t2","d":200,"a":{"gl.key":"k2","gl.s":"two","gl.tx":"op2"}}])");
  ASSERT_TRUE(r.Trace);
  const Profile& p = *r.Trace;
  EXPECT_EQ(p.ApiKey, "k2");
  EXPECT_EQ(p.Service, "two");
  EXPECT_EQ(p.Operation, "op2");
  EXPECT_EQ(p.WallTime, 200);
  EXPECT_EQ(p.TraceId, "t2");
  // The two call-graph entries of the first root do not survive; the graph is one main() entry
  // with the second root's duration of 200.
  EXPECT_EQ(p.Callgraph, (CallgraphMap{{"main()", {1, 200, 0}}}));
  ASSERT_EQ(p.Spans.size(), 2u);
  EXPECT_EQ(p.Spans[0].Name, "app");
  EXPECT_EQ(p.Spans[1].Name, "app");
}

TEST(parseTraceV2, DeveloperTriggeredTrace) {
  LogCapture log(3);
  // The counter is shared by the whole process, so the test checks that it grows by one and not
  // for a fixed value.
  uint32_t before = load(debugInfo.UserProfiles);
  ParsedTrace r = parse(rootAndChild(R"("gl.uid":"42","gl.ref":"dev-7")"));
  ASSERT_TRUE(r.Trace);
  EXPECT_TRUE(r.Trace->AlwaysKeep);
  EXPECT_EQ(r.Trace->CorrelationId, "dev-7");
  // The reference ends up in two places, as the correlation id and as a variable, and gl.uid is
  // stored under "user".
  EXPECT_EQ(r.Trace->Variables, (StringMap{{"gl.ref", "dev-7"}, {"user", "42"}, {"v", "2"}}));
  EXPECT_EQ(load(debugInfo.UserProfiles), before + 1);
  EXPECT_THAT(log.lines(), ElementsAre("Found developer-triggered trace trace-1 with reference dev-7"));
}

// Tags are looked up by the API key of the root span. With key "k" the tag "cached" is known and
// "foo" is dropped; with a key that is not in the map no tag is kept.
TEST(parseTraceV2, TransactionTagsUseTheSnapshotOfTheRootKey) {
  ApplicationSmallMap m = testing::smallMapWithTags("k", 1);
  ParsedTrace r = parseTraceV2(spansFrom(rootAndChild(R"("gl.key":"k","gl.tags":"cached,foo")")), m);
  ASSERT_TRUE(r.Trace);
  EXPECT_EQ(r.Trace->TransactionTags, (std::vector<std::string>{"cached"}));
  r = parseTraceV2(spansFrom(rootAndChild(R"("gl.key":"other","gl.tags":"cached,foo")")), m);
  ASSERT_TRUE(r.Trace);
  EXPECT_TRUE(r.Trace->TransactionTags.empty());
}

// Compares the complete JSON text, so field order, omitted fields and escaping are all part of the
// check.
TEST(ProfileJson, WritesTheSubmittedTrace) {
  ParsedTrace r = parse(R"([{"s":"r","t":"t<1>","ts":0,"d":100,"ms":0,"mc":0,"n":"php","l":0,
      "a":{"gl.key":"k","gl.s":"shop","gl.tx":"a&b","mode":"2","note":"bad)"
                        "\xff"
                        R"("}},
    {"s":"c","t":"t","ts":10,"d":20,"ms":1,"mc":2,"n":"redis","l":0,"ec":3,"e":[{"v":"x","t":1,"d":2,"ms":3,"mc":4,"c":5}],
     "stack":[{"function":"f","class":"C","line":9}],"b":{"s":2,"d":30}}])");
  ASSERT_TRUE(r.Trace);
  EXPECT_EQ(
      toJson(*r.Trace),
      R"J({"apiKey":"k","op":"a\u0026b","data":{"main()":{"ct":1,"wt":100}},"server":"","env":"","wt":100,)J"
      R"J("mem":0,"err":false,"service":"shop","spans":[)J"
      R"J({"n":"app","b":[0],"e":[100],"a":{"mode":"2","note":"bad)J"
      "\xEF\xBF\xBD"
      R"J("},"i":0,"t":"","bt":null},)J"
      R"J({"n":"redis","b":[10],"e":[30],"a":{"repeat_count":"2","repeat_wt":"30"},"i":1,"t":"","ms":1,"mc":2,)J"
      R"J("ec":3,"stack":[{"function":"f","class":"C","line":9}],"ev":[{"v":"x","t":1,"d":2,"ms":3,"mc":4,"c":5}],)J"
      R"J("bt":{"s":2,"d":30}}],"vars":{"v":"2"},"traceId":"t\u003c1\u003e","transactionTags":[],)J"
      R"J("Metrics":null,"ParsedCanary":false})J");
}

// decodeAndParseTraceV2 reads a lone root span's measurement straight from
// the text; whatever the payload, its result must be that of the two steps.
TEST(DecodeAndParseTraceV2, SameAsDecodingThenParsing) {
  // The doubled backslash sits in a raw string, so JSON decoding turns it into one:
  // App\Home::index. This root has no mode and no call graph, and it adds a status, tags and layer
  // times.
  const std::string web = R"("gl.key":"k","gl.s":"shop","gl.tx":"App\\Home::index?x=1","http.status":"503",)"
                          R"("user_agent":"Googlebot/2.1","gl.tags":"cached,extra","m.sql":"40","m.rdbms":"9")";
  // When the direct path gains a new shortcut or fallback, add a payload here that reaches it. The
  // j delimiter is used where the JSON contains in()" and would end a plain raw string.
  const std::string payloads[] = {
      "[{\"n\":\"php\",\"d\":2500,\"a\":{" + web + "}}]",
      // Repeated keys: the later wins, also when it takes a time away.
      R"([{"n":"php","a":{"gl.key":"a","gl.key":"k","m.sql":"40","m.sql":"0","m.rdbms":"9"}}])",
      // Keys that differ by case only match when no exact key does.
      R"([{"n":"php","a":{"GL.KEY":"k","gl.s":"s","PHP.SAPI":"cli","php.exit_status":"2"}}])",
      R"([{"n":"php","a":{"Gl.Key":"x","gl.key":"k","gl.tX":"T","GL.TX":"U"}}])",
      R"([{"n":"php","a":{"gl.key":"k","php.exit_\u017Ftatus":"1","php.sapi":"cli","M.SQL":"5"}}])",
      // Escaped keys and values, a key with a NUL, keys longer than 16 bytes.
      R"([{"n":"php","a":{"gl\u002ekey":"k","gl.tx":"\u00e9\n","gl.s\u0000":"x","php.exit_status.x":"1"}}])",
      // Escapes in maps read after the root's annotations.
      R"j([{"n":"php","a":{"gl.key":"k","gl.tx":"A\\B"},"data":{"m\u0061in()":{"ct":1,"wt":2}}}])j",
      R"([{"n":"php","a":{"gl.key":"k","gl.tx":"A\\B"}},{"n":"sql","a":{"x\u0041":"\u0042"}}])",
      // A later "a" replaces an earlier one; null leaves it.
      R"([{"n":"php","a":{"gl.key":"old","m.http":"5"},"d":9,"a":{"gl.key":"k"},"a":null}])",
      // No annotations: the error of the measurement path.
      R"([{"n":"php","d":5}])",
      R"([{"n":"php","a":{}}])",
      // Not a measurement: a call graph, a second span, an empty list.
      R"j([{"n":"php","a":{"gl.key":"k"},"data":{"main()":{"ct":1,"wt":5},"f":{"ct":2,"wt":3}}}])j",
      R"([{"n":"php","a":{"gl.key":"k","mode":"2"}},{"n":"redis","d":4}])",
      R"([{"n":"php","a":{"gl.key":"k"}},{"n":"sql","a":{"gl.key":"other"}}])",
      "[]",
      "null",
      // Rejected payloads: the same decoding error.
      R"([{"n":"php","a":{"gl.key":"k","x":null}}])",
      R"([{"n":"php","a":{"gl.key":"k"}}] x)",
      R"([{"n":"php","a":{"gl.key":"k"},"d":-1}])",
  };
  for (const auto& payload : payloads) {
    auto direct = decodeAndParseTraceV2(payload, testing::smallMapWithTags("k", 2));
    auto spans = decodeSpanList(payload);
    // Both paths must accept or reject the payload alike; otherwise the error() calls or
    // dereferences below would be invalid on one side.
    ASSERT_EQ(bool(direct), bool(spans)) << payload;
    if (!spans) {
      EXPECT_EQ(direct.error().Message, spans.error().Message);
      continue;
    }
    // The spans are moved into the parser, so they must not be used after this. Each path gets its
    // own map built from the same arguments.
    ParsedTrace twoSteps = parseTraceV2(std::move(*spans), testing::smallMapWithTags("k", 2));
    EXPECT_EQ(direct->Failure.has_value(), twoSteps.Failure.has_value()) << payload;
    // The EXPECT above does not stop the test, so both sides are checked again before they are
    // read. The same holds for Trace below.
    if (direct->Failure && twoSteps.Failure) {
      EXPECT_EQ(direct->Failure->Message, twoSteps.Failure->Message);
    }
    EXPECT_EQ(bool(direct->Trace), bool(twoSteps.Trace)) << payload;
    if (direct->Trace && twoSteps.Trace) {
      EXPECT_EQ(toJson(*direct->Trace), toJson(*twoSteps.Trace));
    }
    EXPECT_EQ(direct->Errors.size(), twoSteps.Errors.size()) << payload;
    // This has to be an ASSERT, because the loop uses one index for both lists and would run past
    // the shorter one.
    ASSERT_EQ(direct->Measurements.size(), twoSteps.Measurements.size()) << payload;
    for (size_t i = 0; i < direct->Measurements.size(); ++i) {
      // Compares the measurements themselves, since the two parses hold separate pointers.
      EXPECT_EQ(*direct->Measurements[i], *twoSteps.Measurements[i]) << payload;
    }
  }
}

// The log form lists fields even when they are empty or zero, as "[]", "map[]" or nothing after
// the colon. The key is shortened to "glmA***1a2b3c", while the other annotation is printed in
// full.
TEST(FormatSpanListForLog, NamesEveryFieldAndHidesKeys) {
  TraceSpanList spans = spansFrom(
      R"([{"s":"a","t":"b","n":"php","b":{"s":1,"d":2},"a":{"gl.key":"glmAabcdefghijklmnopqrstuv1a2b3c","x":"y"}}])");
  EXPECT_EQ(formatSpanListForLog(spans),
            "[{SpanId:a TraceId:b ParentSpanId: Timestamp:0 Duration:0 MemoryStart:0 MemoryChange:0 Name:php "
            "KnowsAboutLayerApi:0 Events:[] Batching:&{Count:1 Duration:2} Stack:[] Callgraph:map[] ErrorCount:0 "
            "Annotations:map[gl.key:glmA***1a2b3c x:y]}]");
}

}  // namespace
}  // namespace gl
