// Trace preparation: every trace the daemon keeps (a developer-triggered
// trace, or one chosen by a sampling strategy) passes through prepareTrace
// before it may be submitted. It anonymizes and compacts in one pass over
// the spans:
//
//   spans --(stack limit, memory off, multi-start collapse)-->
//         --(per name: "app", "graphql", "sql"/"doctrine.query", "http",
//            "es", "shell")--> anonymized span
//         --(fold short repeated calls of one kind)--> foldedSpans
//         --(span cap, "trunc_spans")--> profile.Spans, ParsedCanary set
//
// Only traces with ParsedCanary set ever leave the daemon. prepareTrace
// holds no state between calls and cannot fail; it runs on the monitor
// thread, which owns the profile at that point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "appconfig/app_config.h"
#include "trace/profile.h"

namespace gl {

// Span names that may be folded into one span with a repeat count.
bool isBatchableSpanType(std::string_view name);

// The fold window in microseconds for a trace of `wallTimeMs`
// milliseconds: 500 up to 1 s, 1000 up to 2 s, 2000 up to 5 s, else 10000.
int64_t batchThreshold(int64_t wallTimeMs);

// Prepares the profile in place for submission under the application's
// configuration (see above) and sets ParsedCanary. The profile's WallTime
// must already be in milliseconds.
void prepareTrace(Profile& profile, const ApplicationConfig& config);

// The request span ("app") made fit to leave the host: in lockdown only the
// lockdown set of annotations; the title and "http.url" with their path
// filtered, the query filtered, configured and personal annotations
// ("email", "ip", "cookie", ...) removed, "user_agent" kept only for
// crawler traffic.
void prepareAppSpan(const Profile& profile, const ApplicationConfig& config, Span& span);

// Reduces the request span's annotations to the lockdown set: a few runtime
// facts, "m." layer counters with integer values, and a title cut to its
// method, scheme and host.
void lockdownAppAnnotations(Span& span);

// Whether a shell command line carries a secret in one of the common forms:
// "--password" in any letter case, "-p<secret>" for the MySQL and MariaDB
// clients, or a leading assignment to a variable whose name holds PASS,
// PWD, SECRET, TOKEN or KEY.
bool shellCommandHasSecret(std::string_view command);

// GraphQL query text with every string literal (plain or block string,
// escapes honoured) replaced by "?".
std::string blankGraphqlStrings(std::string_view query);

// The GraphQL operation kind at the very start of a query and the name
// that follows it after one blank: "query", "query GetUser", "mutation
// AddItem"; empty when the query starts with neither word.
std::string graphqlOperationTitle(std::string_view query);

}  // namespace gl
