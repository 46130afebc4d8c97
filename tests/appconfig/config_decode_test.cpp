/*
 * Decodes configuration answers from JSON text and checks the resulting ConfigResponse, or the
 * error. The result has two layers: the outer one fails on broken input or wrong value kinds, the
 * inner one is empty when the answer is a plain null. Unknown keys, null scalars and differing
 * letter case are accepted, while a wrong kind of value rejects the whole answer. Maps are held by
 * pointer, so an absent map can be told from an empty one.
 */
#include "appconfig/config_decode.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

// Unwraps both layers for tests that expect an answer. On an error or a null answer it returns an
// empty response, because the EXPECT does not stop the test and dereferencing the missing value
// would be undefined.
ConfigResponse decodeOk(std::string_view body) {
  auto r = decodeConfigResponse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message);
  if (!r || !r->has_value()) return {};
  return **r;
}

TEST(DecodeConfigResponse, ReadsEveryField) {
  // Apart from "disabled" at the top level and the value of "old", the values differ from zero and
  // false, so a key that is not read shows up as a failed check.
  auto r = decodeOk(R"({
    "ok": true, "rev": 42, "rateLimit": -1, "disabled": false,
    "lowest_maintained_php_version": "8.1.0", "submit_interval": 120,
    "config": {"glmA0123456789abcdefghijKL1a2b3c": {
      "disabled": true, "errors": true, "errorsCode": true, "realtime": true, "tx_details": true,
      "tx_downstream": true, "memory_profiler": true, "num_keep_traces": 7, "num_max_spans": 300,
      "no_span_sql_http": true, "shell_details": true,
      "ops": {"checkout": {"lc": "2024-05-01T10:00:00Z", "f": 33, "rtt": 250}},
      "boosts": {"12": {"transaction": "checkout", "until_date": "2024-06-01T00:00:00+02:00",
                        "until_count": 3, "annotations": {"url": "*/checkout/*"}, "threshold_ms": 100,
                        "threshold_memory_mb": 64, "reference_id": "ref-1", "enable_callgraph": true,
                        "callgraph_until": "2024-05-02T00:00:00.5Z", "transaction_tags": {"1": "mobile"}}},
      "callbacks": {"3": {"c": "Cart", "fn": "add"}},
      "service_config": {"web": {"active": true, "response_time_target": 200}},
      "services": {"web": 1}, "inactive_services": {"old": false}, "features": {"custom_spans": true},
      "traces_batch": 10, "max_num_stacktraces": 4, "min_sql_long_query_time_ms": 900, "lockdown": true,
      "filtered_variables": {"password": 1}, "filtered_shell_commands": {"mysql": 2}, "sampling": 2,
      "deprecation_tracking": true, "external_http_request_monitoring": true,
      "external_http_request_details": true, "transaction_tags": 2, "transaction_tags_monitoring": true}}})");

  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Revision, 42);
  EXPECT_EQ(r.RateLimit, -1);
  EXPECT_EQ(r.LowestMaintainedPhpVersion, "8.1.0");
  EXPECT_EQ(r.SubmitInterval, 120);
  ASSERT_EQ(r.Config.size(), 1u);
  const ApplicationConfig& c = r.Config.begin()->second;
  EXPECT_TRUE(c.Disabled && c.ErrorsEnabled && c.ErrorsCodeEnabled && c.RealtimeEnabled &&
              c.TransactionDetailsEnabled && c.TransactionDownstreamEnabled && c.MemoryProfilerEnabled &&
              c.NoSpanSqlHttp && c.ShellDetails && c.Lockdown && c.DeprecationTracking &&
              c.ExternalHttpRequestMonitoring && c.ExternalHttpRequestDetails && c.TransactionTagsMonitoring);
  EXPECT_EQ(c.NumKeepTraces, 7);
  EXPECT_EQ(c.NumMaxSpans, 300);
  EXPECT_EQ(c.TracesBatch, 10);
  EXPECT_EQ(c.MaxNumStacktraces, 4);
  EXPECT_EQ(c.MinSqlLongQueryTimeMs, 900);
  EXPECT_EQ(c.SamplingStrategy, 2);
  EXPECT_EQ(c.TransactionTagsSupport, 2);
  // The answer has no such key; decoding alone does not mark the configuration as fetched.
  EXPECT_FALSE(c.IsFetched);

  const OperationConfig* op = c.operation("checkout");
  ASSERT_NE(op, nullptr);
  // 33 is 32 + 1: limited visibility and ignored are set, while 4, no aggregate, is not.
  EXPECT_EQ(op->Flags, 33);
  EXPECT_TRUE(op->isIgnored());
  EXPECT_TRUE(op->isLimitedVisibility());
  EXPECT_FALSE(op->isNoAggregate());
  EXPECT_EQ(op->ResponseTimeTarget, 250);
  EXPECT_EQ(formatTimestamp(op->LastCollected), "2024-05-01 10:00:00 +0000 UTC");

  ASSERT_EQ(c.Tracepoints->count(12), 1u);
  const TracepointRule& rule = c.Tracepoints->at(12);
  EXPECT_EQ(rule.Transaction, "checkout");
  // The timestamp keeps the offset it was sent with and is not converted to UTC.
  EXPECT_EQ(formatTimestamp(rule.UntilDate), "2024-06-01 00:00:00 +0200 +0200");
  EXPECT_EQ(rule.UntilCount, 3);
  EXPECT_EQ(rule.Annotations.at("url"), "*/checkout/*");
  EXPECT_EQ(rule.ThresholdMs, 100);
  EXPECT_EQ(rule.ThresholdMemoryMb, 64);
  EXPECT_EQ(rule.ReferenceId, "ref-1");
  EXPECT_TRUE(rule.EnableCallgraph);
  // Fractions of a second survive decoding.
  EXPECT_EQ(formatTimestamp(rule.CallgraphUntil), "2024-05-02 00:00:00.5 +0000 UTC");
  // JSON object keys are strings, so the tag number "1" has to be parsed into the integer 1.
  EXPECT_EQ(rule.TransactionTags.at(1), "mobile");

  EXPECT_EQ(c.Callbacks->at(3), (CallbackConfig{"Cart", "add"}));
  EXPECT_EQ(c.serviceConfig("web")->ResponseTimeTarget, 200);
  EXPECT_EQ(c.Services->at("web"), 1);
  EXPECT_TRUE(c.isServiceInactive("old"));  // a key counts whatever its value
  EXPECT_TRUE(c.feature("custom_spans"));
  EXPECT_EQ(c.FilteredVariables->at("password"), 1);
  EXPECT_EQ(c.FilteredShellCommands->at("mysql"), 2);
}

// Decoding starts from zero values, not from ApplicationConfig::defaults(). An omitted switch
// therefore reads as false and an omitted map as a null pointer, which code using the decoded
// configuration has to expect.
TEST(DecodeConfigResponse, MissingKeysAreZeroNotDefaults) {
  auto r = decodeOk(R"({"ok": true, "config": {"k": {}}})");
  const ApplicationConfig& c = r.Config.at("k");
  EXPECT_FALSE(c.RealtimeEnabled);
  EXPECT_FALSE(c.Lockdown);
  EXPECT_EQ(c.NumKeepTraces, 0);
  EXPECT_EQ(c.TracesBatch, 0);
  EXPECT_EQ(c.Operations, nullptr);
  EXPECT_EQ(c.Features, nullptr);
}

// A missing key and a null both give a null pointer, while {} gives a map without entries. Merging
// them would lose the difference between an answer that says nothing about a list and one that
// empties it.
TEST(DecodeConfigResponse, AbsentNullAndEmptyMapsStayApart) {
  auto r = decodeOk(R"({"config": {
      "missing": {},
      "null": {"ops": null, "boosts": null, "inactive_services": null},
      "empty": {"ops": {}, "boosts": {}, "inactive_services": {}},
      "twice": {"ops": {"a": {}}, "ops": {"b": {}}},
      "cleared": {"ops": {"a": {}}, "ops": null}}})");
  EXPECT_EQ(r.Config.at("missing").Operations, nullptr);
  EXPECT_EQ(r.Config.at("null").Operations, nullptr);
  EXPECT_EQ(r.Config.at("null").Tracepoints, nullptr);
  EXPECT_EQ(r.Config.at("null").InactiveServices, nullptr);
  ASSERT_NE(r.Config.at("empty").Operations, nullptr);
  EXPECT_TRUE(r.Config.at("empty").Operations->empty());
  EXPECT_TRUE(r.Config.at("empty").Tracepoints->empty());
  EXPECT_TRUE(r.Config.at("empty").InactiveServices->empty());
  // A repeated map key merges its entries; a later null drops the map.
  EXPECT_EQ(r.Config.at("twice").Operations->size(), 2u);
  EXPECT_EQ(r.Config.at("cleared").Operations, nullptr);
}

TEST(DecodeConfigResponse, LenientWhereTheEncoderIs) {
  struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"keys without regard to case", R"({"OK": true, "Rev": 5, "CONFIG": {"k": {"Realtime": true, "OPS": {}}}})"},
      {"unknown keys of any shape", R"({"ok": true, "rev": 5, "x": {"deep": [1, {"y": null}]}, "config": {"k": {"realtime": true, "ops": {}, "z": [true]}}})"},
      {"null scalars leave zero", R"({"ok": true, "rev": 5, "rateLimit": null, "config": {"k": {"realtime": true, "ops": {}, "sampling": null, "errors": null}}})"},
      {"later key wins", R"({"ok": false, "ok": true, "rev": 1, "rev": 5, "config": {"k": {"realtime": true, "ops": {}}}})"},
  };
  // The cases differ in form but must decode to the same result, so one set of checks serves them.
  // In the last one the second "ok" and "rev" replace false and 1.
  for (const auto& c : cases) {
    auto r = decodeOk(c.body);
    EXPECT_TRUE(r.Ok) << c.name;
    EXPECT_EQ(r.Revision, 5) << c.name;
    ASSERT_EQ(r.Config.count("k"), 1u) << c.name;
    EXPECT_TRUE(r.Config.at("k").RealtimeEnabled) << c.name;
    // The "ops" map is empty but present, so the pointer must be set.
    EXPECT_NE(r.Config.at("k").Operations, nullptr) << c.name;
  }
}

TEST(DecodeConfigResponse, IntegerMapKeysAndNullEntries) {
  // Map keys are read as signed decimal integers: "007" becomes 7 and "+4" becomes 4. The callback
  // key "1" comes twice, and the second entry changes "f" to "g" and adds the class.
  auto r = decodeOk(R"({"config": {"k": {"boosts": {"007": {"transaction": "a"}, "-3": null, "+4": {}},
                                          "callbacks": {"1": {"fn": "f"}, "1": {"c": "C", "fn": "g"}}}}})");
  const auto& boosts = *r.Config.at("k").Tracepoints;
  ASSERT_EQ(boosts.size(), 3u);
  EXPECT_EQ(boosts.at(7).Transaction, "a");
  // A null entry is kept with default values rather than skipped, which is why three boosts are
  // counted.
  EXPECT_EQ(boosts.at(-3), TracepointRule{});
  EXPECT_EQ(boosts.count(4), 1u);
  EXPECT_EQ(r.Config.at("k").Callbacks->at(1), (CallbackConfig{"C", "g"}));
}

TEST(DecodeConfigResponse, RepairsInvalidUtf8) {
  // The byte ff cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the answer is still accepted.
  auto r = decodeOk("{\"lowest_maintained_php_version\": \"8.\xff\"}");
  EXPECT_EQ(r.LowestMaintainedPhpVersion, "8.\xEF\xBF\xBD");
}

TEST(DecodeConfigResponse, NullAnswerCarriesNoResponse) {
  // Whitespace around the null makes no difference. The call succeeds, and the empty inner value
  // tells the caller that there is no response to apply.
  for (std::string_view body : {"null", "  null\n"}) {
    auto r = decodeConfigResponse(body);
    ASSERT_TRUE(r.has_value()) << body;
    EXPECT_FALSE(r->has_value()) << body;
  }
}

TEST(DecodeConfigResponse, RejectsWrongKindsAndBrokenInput) {
  // Covers cut-off text, a top level that is no object, text after the end, and wrong kinds at
  // different depths. Integers must be written as such: 1e3 and 1.0 fail although their values are
  // whole, and 99999999999999999999 does not fit into 64 bits. Dates must exist, so 30 February
  // fails. In the last body the null "fn" is fine and the number in "c" is what fails.
  const char* bodies[] = {
      "",
      "{",
      "nul",
      "[]",
      "42",
      R"("text")",
      R"({} x)",
      R"({"ok": true} {})",
      R"({"ok": "true"})",
      R"({"ok": 1})",
      R"({"rev": 1.5})",
      R"({"rev": 1e3})",
      R"({"rev": "5"})",
      R"({"rev": 99999999999999999999})",
      R"({"lowest_maintained_php_version": 8})",
      R"({"config": []})",
      R"({"config": {"k": 5}})",
      R"({"config": {"k": {"realtime": "yes"}}})",
      R"({"config": {"k": {"ops": []}}})",
      R"({"config": {"k": {"ops": {"a": {"lc": "yesterday"}}}}})",
      R"({"config": {"k": {"ops": {"a": {"lc": 1714557600}}}}})",
      R"({"config": {"k": {"ops": {"a": {"f": true}}}}})",
      R"({"config": {"k": {"boosts": {"x": {}}}}})",
      R"({"config": {"k": {"boosts": {"": {}}}}})",
      R"({"config": {"k": {"boosts": {"1": {"until_date": "2024-02-30T00:00:00Z"}}}}})",
      R"({"config": {"k": {"boosts": {"1": {"transaction_tags": {"a": "b"}}}}}})",
      R"({"config": {"k": {"boosts": {"1": {"annotations": {"a": 1}}}}}})",
      R"({"config": {"k": {"features": {"a": "on"}}}})",
      R"({"config": {"k": {"filtered_variables": {"a": 1.0}}}})",
      R"({"config": {"k": {"callbacks": {"1": {"fn": null, "c": 3}}}}})",
  };
  for (const char* body : bodies) {
    // Called directly, because decodeOk would report the expected error as a test failure.
    auto r = decodeConfigResponse(body);
    EXPECT_FALSE(r.has_value()) << body;
  }
}

TEST(DecodeConfigResponse, ErrorNamesTheKey) {
  auto r = decodeConfigResponse(R"({"config": {"k": {"num_keep_traces": "2"}}})");
  ASSERT_FALSE(r.has_value());
  // The message names the innermost key with the kind found and the kind wanted; the application
  // key "k" is not part of it. A numeric string such as "2" is not converted.
  EXPECT_EQ(r.error().Message, "config answer: \"num_keep_traces\" holds a string, want an integer");
}

}  // namespace
}  // namespace gl
