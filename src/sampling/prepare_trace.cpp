// prepareTrace walks the spans once, in order. Each span is first
// normalized (stack limit, memory figures, several start/stop times
// collapsed into one batch record), then anonymized by its name, then
// either appended to the output or folded into an earlier span of the same
// name: short calls of one kind under one parent that stop close together
// become one span with a repeat count and a summed duration. The fold
// window grows with the request's wall time (batchThreshold). At the end
// the output is cut to the configured span limit.
//
// What leaves the host per span name:
//   "app"     title and "http.url" path-filtered, query filtered, personal
//             annotations removed; in lockdown only a small fixed set
//   "sql", "doctrine.query"
//             the statement anonymized by the SQL parser (or removed),
//             title "TYPE table, table"; repeated statements marked "n+1"
//   "http"    the "url" replaced by title "METHOD host" and, for private
//             hosts or without no_span_sql_http, a filtered path and query
//   "graphql" string literals blanked (or the query removed)
//   "es"      the query removed with no_span_sql_http
//   "shell"   the command cut to its program name unless shell details are
//             on and the command carries no secret
#include "sampling/prepare_trace.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "sql/mask.h"
#include "sql/parser.h"
#include "trace/url_filter.h"
#include "util/shell_command.h"
#include "util/text.h"
#include "util/url.h"

namespace gl {

namespace {

constexpr std::array<std::string_view, 15> kBatchableSpanTypes = {
    "es",    "http",  "sql",    "cache",     "memcache", "memcached", "mongo",    "redis",
    "queue", "predis", "beanstalk", "amqp", "doctrine.query", "propel",   "eloquent",
};

// Position of the name in kBatchableSpanTypes, or -1.
int batchableIndex(std::string_view name) {
  for (size_t i = 0; i < kBatchableSpanTypes.size(); ++i) {
    if (kBatchableSpanTypes[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Annotations kept on the request span in lockdown (besides "title" and the
// "m." counters).
constexpr std::array<std::string_view, 8> kLockdownKept = {
    "mem", "php", "sapi", "xhpv", "gl.ref", "gl.uid", "xdebug", "framework",
};

// Annotations of the request span that name a person or their connection.
constexpr std::array<std::string_view, 7> kPersonalAnnotations = {
    "email", "ip", "ipv4", "ipv6", "cookie", "remote_addr", "username",
};

// Clients that take a password glued to "-p" ("-psecret").
constexpr std::array<std::string_view, 4> kGluedPasswordClients = {"mysql", "mysqldump", "mysqladmin", "mariadb"};

// Parts of a variable name that mark it as holding a secret.
constexpr std::array<std::string_view, 5> kSecretNameParts = {"PASS", "PWD", "SECRET", "TOKEN", "KEY"};

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// Differences and sums of wire times wrap instead of overflowing: the
// times are untrusted, and a wrapped value only gives an odd figure.
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
uint64_t distance(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

std::string* annotation(Span& span, std::string_view key) {
  return span.Annotations ? span.Annotations->get(key) : nullptr;
}
void setAnnotation(Span& span, std::string_view key, std::string value) {
  if (!span.Annotations) span.Annotations.emplace();
  span.Annotations->insert_or_assign(std::string(key), std::move(value));
}
void eraseAnnotation(Span& span, std::string_view key) {
  if (span.Annotations) span.Annotations->erase(key);
}

// A decimal integer with an optional sign that fits into 64 bits.
bool isDecimalInteger(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  return v <= static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
}

// A URL that could not be parsed, for a log line below development
// verbosity: without query, fragment and user information, its path
// filtered.
std::string urlForLog(std::string_view text) {
  if (conf.DevMode) return std::string(text);
  text = text.substr(0, text.find_first_of("?#"));
  std::string out(text);
  if (size_t scheme = out.find("//"); scheme != std::string::npos) {
    size_t start = scheme + 2;
    size_t end = out.find('/', start);
    size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  }
  return filteredPath(out);
}

// One fold in progress: the span that opened it and where it stands.
struct BatchMapEntry {
  int64_t Slowest = 0;              // duration of the span that opened the fold
  size_t LastBatchedSpanIndex = 0;  // its position in the output
};

// The state of one prepareTrace call.
class Preparation {
 public:
  Preparation(const Profile& profile, const ApplicationConfig& config)
      : profile_(profile), config_(config), batchThreshold_(batchThreshold(profile.WallTime)) {}

  void add(Span span);
  std::vector<Span> finish(size_t received);

 private:
  void handleByName(Span& span, int64_t duration);
  void handleGraphql(Span& span);
  void handleSql(Span& span, int64_t duration);
  void handleHttp(Span& span);
  void handleShell(Span& span);
  void foldOrAppend(Span span, int64_t duration);

  const Profile& profile_;
  const ApplicationConfig& config_;
  const int64_t batchThreshold_;
  std::vector<Span> folded_;
  // The batch table, by position in kBatchableSpanTypes.
  std::array<std::optional<BatchMapEntry>, kBatchableSpanTypes.size()> batches_;
  std::string lastAnonymizedSql_;
  int64_t sqlNPlusOneCounter_ = 0;
  int64_t numStackTraces_ = 0;
  size_t maxSqlSpanLength_ = 0;
  size_t maxSqlSummaryLength_ = 0;
};

void Preparation::add(Span span) {
  if (!span.Stack.empty() && ++numStackTraces_ > config_.MaxNumStacktraces) span.Stack.clear();
  if (!config_.MemoryProfilerEnabled) {
    span.MemoryStart = 0;
    span.MemoryChange = 0;
  }
  if (span.Starts.empty() || span.Stops.empty()) return;

  if (span.Starts.size() > 1 && !span.Batching) {
    SpanBatch batch;
    const size_t counted = std::min(span.Starts.size(), span.Stops.size());
    for (size_t i = 0; i < counted; ++i) {
      batch.Duration += static_cast<uint64_t>(wrappingSub(span.Stops[i], span.Starts[i]));
      ++batch.Count;
    }
    span.Batching = batch;
    span.Starts = {span.Starts[0]};
    span.Stops = {span.Stops[counted - 1]};
  }

  const int64_t duration =
      span.Batching ? static_cast<int64_t>(span.Batching->Duration) : wrappingSub(span.Stops[0], span.Starts[0]);
  handleByName(span, duration);
  foldOrAppend(std::move(span), duration);
}

void Preparation::handleByName(Span& span, int64_t duration) {
  const std::string_view name = span.Name;
  if (name == "app") {
    prepareAppSpan(profile_, config_, span);
  } else if (name == "graphql") {
    handleGraphql(span);
  } else if (name == "sql" || name == "doctrine.query") {
    handleSql(span, duration);
  } else if (name == "http") {
    handleHttp(span);
  } else if (name == "es") {
    if (config_.NoSpanSqlHttp) eraseAnnotation(span, "es.query");
  } else if (name == "shell") {
    handleShell(span);
  }
}

void Preparation::handleGraphql(Span& span) {
  std::string* query = annotation(span, "graphql.query");
  if (query == nullptr) return;
  const std::string original = *query;
  if (config_.NoSpanSqlHttp) {
    eraseAnnotation(span, "graphql.query");
  } else {
    *query = blankGraphqlStrings(original);
  }
  if (std::string title = graphqlOperationTitle(original); !title.empty()) setAnnotation(span, "title", title);
}

void Preparation::handleSql(Span& span, int64_t duration) {
  const std::string* statement = annotation(span, "sql");
  if (statement == nullptr) return;
  maxSqlSpanLength_ = std::max(maxSqlSpanLength_, statement->size());

  sql::Parser parser(*statement);
  parser.StopOnTable = config_.NoSpanSqlHttp;
  // Milliseconds rounded half up; a statement that took more than a fifth
  // of the request is kept whole.
  const int64_t durationMs = static_cast<int64_t>(static_cast<uint64_t>(duration) + 500) / 1000;
  parser.AvoidSkips = profile_.WallTime > 0 &&
                      static_cast<double>(durationMs) / static_cast<double>(profile_.WallTime) > 0.2;
  sql::ParseResult result = parser.parse();

  if (!result) {
    if (conf.Debug || conf.LogParsingErrors) {
      // The statement as received carries its literals; below development
      // verbosity it is logged with them masked.
      logLine("type=sql_parsing_error err='%s' sql.parse_until=%s sql.stmt='%s'",
              text::cutForLog(result.error().Message, text::kLogTextLimit),
              text::cutForLog(result.error().Partial, text::kLogTextLimit),
              text::cutForLog(conf.DevMode ? *statement : sql::maskLiterals(*statement), text::kLogTextLimit));
    }
    setAnnotation(span, "title", "unknown");
    eraseAnnotation(span, "sql");
    return;
  }

  std::string anonymized = std::move(result->Anonymized);
  const std::string& type = result->Type;
  if (conf.Debug && conf.DevMode)
    logLine("SQL[%s]: %s", text::cutForLog(type), text::cutForLog(anonymized, text::kLogTextLimit));
  setAnnotation(span, "title", std::string(text::trimSpace(type + " " + text::join(result->Tables, ", "))));

  if (anonymized == lastAnonymizedSql_) {
    if (++sqlNPlusOneCounter_ > 2) setAnnotation(span, "n+1", "1");
  } else {
    lastAnonymizedSql_ = anonymized;
    sqlNPlusOneCounter_ = 0;
  }

  maxSqlSummaryLength_ = std::max(maxSqlSummaryLength_, anonymized.size());
  if (config_.NoSpanSqlHttp) {
    eraseAnnotation(span, "sql");
  } else {
    setAnnotation(span, "sql", std::move(anonymized));
  }
}

void Preparation::handleHttp(Span& span) {
  std::string* urlText = annotation(span, "url");
  if (urlText == nullptr) return;
  const std::string text = std::move(*urlText);
  eraseAnnotation(span, "url");

  auto url = parseUrl(text);
  if (!url) {
    if (conf.Debug) {
      logLine("HTTP parsing error for URL '%s': %s", gl::text::cutForLog(urlForLog(text), gl::text::kLogTextLimit),
              gl::text::cutForLog(url.error().Message, gl::text::kLogTextLimit));
    }
    return;
  }
  const std::string* method = annotation(span, "method");
  setAnnotation(span, "title",
                method ? std::string(text::trimSpace(*method + " " + url->Host)) : url->Host);
  if (config_.NoSpanSqlHttp && !isPrivateHost(*url)) return;
  setAnnotation(span, "path", filteredPath(url->Path));
  setAnnotation(span, "query", filteredQuery(url->RawQuery, config_));
}

void Preparation::handleShell(Span& span) {
  const std::string* cmd = annotation(span, "cmd");
  const std::string command = cmd ? *cmd : std::string();
  const std::string program(shellProgramName(command));

  bool filteredCommandFound = false;
  if (config_.ShellDetails) {
    const std::string lower = text::toLower(program);
    for (const auto& [name, mode] : orEmpty(config_.FilteredShellCommands)) {
      if (text::toLower(name) == lower) {
        filteredCommandFound = true;
        break;
      }
    }
  }
  if (!config_.ShellDetails || filteredCommandFound || shellCommandHasSecret(command)) {
    setAnnotation(span, "cmd", program + " [...]");
  }
  setAnnotation(span, "title", program);
}

void Preparation::foldOrAppend(Span span, int64_t duration) {
  const int index = batchableIndex(span.Name);
  if (index < 0 || duration >= batchThreshold_) {
    folded_.push_back(std::move(span));
    return;
  }
  if (!span.Batching) span.Batching = SpanBatch{1, static_cast<uint64_t>(duration)};

  std::optional<BatchMapEntry>& entry = batches_[static_cast<size_t>(index)];
  if (entry) {
    Span& into = folded_[entry->LastBatchedSpanIndex];
    if (distance(span.Stops[0], into.Stops[0]) <= static_cast<uint64_t>(batchThreshold_) &&
        span.ParentSpanId == into.ParentSpanId) {
      into.Batching->Count += span.Batching->Count;
      into.Batching->Duration += span.Batching->Duration;
      into.Starts = {std::min(into.Starts[0], span.Starts[0])};
      into.Stops = {std::max(into.Stops[0], span.Stops[0])};
      into.MemoryStart = std::min(into.MemoryStart, span.MemoryStart);
      into.MemoryChange += span.MemoryChange;
      // Compared with the span that opened the fold, not the slowest so far.
      if (duration > entry->Slowest) {
        into.Annotations = std::move(span.Annotations);
        into.Stack = std::move(span.Stack);
      }
      return;
    }
  }
  entry = BatchMapEntry{duration, folded_.size()};
  folded_.push_back(std::move(span));
}

std::vector<Span> Preparation::finish(size_t received) {
  if (conf.Debug) {
    logLine("Folded Spans %d => %d, max sql length %d, summary %d, %d stacktraces", received, folded_.size(),
            maxSqlSpanLength_, maxSqlSummaryLength_, numStackTraces_);
  }
  // A negative limit (not expected from the backend) keeps no span.
  const auto maxSpans = static_cast<size_t>(std::max<int64_t>(config_.NumMaxSpans, 0));
  if (folded_.size() > maxSpans) {
    setAnnotation(folded_[0], "trunc_spans", std::to_string(folded_.size() - maxSpans));
    folded_.resize(maxSpans);
  }
  return std::move(folded_);
}

}  // namespace

bool isBatchableSpanType(std::string_view name) { return batchableIndex(name) >= 0; }

int64_t batchThreshold(int64_t wallTimeMs) {
  if (wallTimeMs <= 1000) return 500;
  if (wallTimeMs <= 2000) return 1000;
  if (wallTimeMs <= 5000) return 2000;
  return 10000;
}

void prepareTrace(Profile& profile, const ApplicationConfig& config) {
  if (!config.MemoryProfilerEnabled && profile.Callgraph.size() > 1) {
    for (auto& [edge, entry] : profile.Callgraph) entry.Mem = 0;
  }
  std::vector<Span> spans = std::move(profile.Spans);
  profile.Spans.clear();
  Preparation preparation(profile, config);
  for (Span& span : spans) preparation.add(std::move(span));
  profile.Spans = preparation.finish(spans.size());
  profile.ParsedCanary = true;
}

void prepareAppSpan(const Profile& profile, const ApplicationConfig& config, Span& span) {
  if (config.Lockdown) lockdownAppAnnotations(span);
  if (!span.Annotations) return;
  StringMap& a = *span.Annotations;
  if (std::string* title = a.get("title")) *title = filteredPath(*title);
  // Span parsing puts the request path into "http.url" as well as into the
  // title; it must not carry what the title loses.
  if (std::string* url = a.get("http.url")) *url = filteredPath(*url);
  if (std::string* query = a.get("query")) *query = filteredQuery(*query, config);
  for (const auto& [name, mode] : orEmpty(config.FilteredVariables)) {
    if (mode == 1) a.erase(name);
  }
  for (std::string_view name : kPersonalAnnotations) a.erase(name);
  const auto& tags = profile.TransactionTags;
  if (std::find(tags.begin(), tags.end(), "crawler") == tags.end()) a.erase("user_agent");
}

void lockdownAppAnnotations(Span& span) {
  if (!span.Annotations) return;
  StringMap kept;
  for (auto& [name, value] : *span.Annotations) {
    if (std::find(kLockdownKept.begin(), kLockdownKept.end(), name) != kLockdownKept.end()) {
      kept.insert_or_assign(name, std::move(value));
    } else if (name == "title") {
      // Any whitespace separates the method from the URL.
      const size_t blank = value.find_first_of(kWhitespace);
      if (blank == std::string::npos) {
        kept.insert_or_assign(name, std::move(value));
        continue;
      }
      std::string_view rest = std::string_view(value).substr(blank + 1);
      rest = rest.substr(0, rest.find_first_of(kWhitespace));
      if (auto url = parseUrl(rest)) {
        kept.insert_or_assign(name, value.substr(0, blank) + " " + url->Scheme + "://" + url->Host);
      }
    } else if (name.starts_with("m.") && isDecimalInteger(value)) {
      kept.insert_or_assign(name, std::move(value));
    }
  }
  span.Annotations = std::move(kept);
}

bool shellCommandHasSecret(std::string_view command) {
  if (text::contains(text::toLower(command), "--password")) return true;

  // Leading assignments: "PGPASSWORD=x psql", "MYSQL_PWD=x mysql".
  std::string_view rest = command;
  for (;;) {
    const size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    if (!isShellAssignment(word)) break;
    const std::string name = text::toUpper(word.substr(0, word.find('=')));
    for (std::string_view part : kSecretNameParts) {
      if (text::contains(name, part)) return true;
    }
    if (blank == std::string_view::npos) return false;
    rest = rest.substr(blank + 1);
  }

  const std::string_view program = shellProgramName(command);
  if (std::find(kGluedPasswordClients.begin(), kGluedPasswordClients.end(), program) ==
      kGluedPasswordClients.end()) {
    return false;
  }
  for (const std::string& word : text::split(rest, " ")) {
    if (word.size() > 2 && word.starts_with("-p")) return true;
  }
  return false;
}

std::string blankGraphqlStrings(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t i = 0;
  while (i < query.size()) {
    if (query[i] != '"') {
      out += query[i++];
      continue;
    }
    size_t end;
    if (query.substr(i, 3) == R"(""")") {
      // A block string ends at the first """ that is not escaped as \""".
      size_t from = i + 3;
      for (;;) {
        size_t close = query.find(R"(""")", from);
        if (close == std::string_view::npos) {
          end = query.size();
          break;
        }
        if (query[close - 1] != '\\') {
          end = close + 3;
          break;
        }
        from = close + 3;
      }
    } else {
      // A plain string ends at the next quote that no backslash escapes; an
      // unterminated one runs to the end.
      end = i + 1;
      while (end < query.size() && query[end] != '"') end += query[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, query.size());
    }
    out += '?';
    i = end;
  }
  return out;
}

std::string graphqlOperationTitle(std::string_view query) {
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view kind : {std::string_view("query"), std::string_view("mutation")}) {
    if (!query.starts_with(kind)) continue;
    std::string title(kind);
    size_t at = kind.size();
    if (at + 1 < query.size() && query[at] == ' ' && isWordChar(query[at + 1])) {
      size_t end = at + 1;
      while (end < query.size() && isWordChar(query[end])) ++end;
      title.append(query.substr(at, end - at));
    }
    return title;
  }
  return "";
}

}  // namespace gl
