// Category dispatch for non-root spans. Converters are looked up by the
// exact received name; every name without one is converted by
// convertDefault().
//
//   pdo, oci8, mysql, mysqli -> "sql" (the query text; slow queries -> error)
//   http                     -> "http" (+ a measurement of the outgoing call)
//   twig, view, smarty       -> "view"         shell   -> "shell"
//   graphql                  -> "graphql"      session -> "php"
//   doctrine                 -> "doctrine.query" or "doctrine.load"
//   fn                       -> "php"          shopware, shopware6 (+ observations)
//   custom                   -> kept by type or by the "custom_spans" feature
//   php.error                -> an error; the span is not kept
//
// A converted span gets a new annotation map built at once from views of
// the received one, which lives until parsing ends.
#include "trace/span_categories.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "trace/annotations.h"
#include "trace/slow_sql.h"
#include "util/decimal.h"
#include "util/url.h"

namespace gl {

namespace {

using Converter = bool (*)(SpanContext&, TraceSpan&, Span&);
using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kDefaultService = "__default";

// A map of the given entries (distinct keys), built at once.
StringMap mapOf(std::span<const Entry> entries) {
  StringMap m;
  m.assignUnsorted(
      entries.size(), [&](size_t i) { return entries[i].first; }, [&](size_t i) { return entries[i].second; });
  return m;
}
StringMap mapOf(std::initializer_list<Entry> entries) { return mapOf(std::span(entries.begin(), entries.size())); }

// Unknown categories: name unchanged, the received annotations taken over
// as they are (no map when the span had none).
bool convertDefault(SpanContext&, TraceSpan& received, Span& span) {
  span.Name = std::move(received.Name);
  if (!received.Annotations.empty()) span.Annotations = std::move(received.Annotations);
  return true;
}

// ---- SQL ----

// The first "<key>=<value>" of a connection string whose value (up to ";"
// or white space) is not empty, as one text; empty when there is none.
std::string_view dsnPart(std::string_view dsn, std::string_view key) {
  for (size_t at = dsn.find(key); at != std::string_view::npos; at = dsn.find(key, at + 1)) {
    size_t end = dsn.find_first_of("; \t\n\f\r", at + key.size());
    if (end == std::string_view::npos) end = dsn.size();
    if (end > at + key.size()) return dsn.substr(at, end - at);
  }
  return {};
}

// The converted span and the slow-query check shared by the SQL categories.
bool finishSql(SpanContext& ctx, const TraceSpan& received, Span& span, std::string_view query,
               std::span<const Entry> extra = {}) {
  span.Name = "sql";
  std::array<Entry, 4> entries;
  size_t n = 0;
  entries[n++] = {"sql", query};
  for (const Entry& e : extra) entries[n++] = e;
  span.Annotations = mapOf(std::span(entries.data(), n));
  if (auto e = slowSqlError(ctx.Trace, query, received)) ctx.Errors.push_back(std::move(e));
  return true;
}

bool convertPdo(SpanContext& ctx, TraceSpan& received, Span& span) {
  PdoAnnotations a = decodeAnnotations<PdoAnnotations>(received.Annotations);
  std::string query(a.Statement);
  std::array<Entry, 3> extra;
  size_t n = 0;
  extra[n++] = {"driver", a.Driver};
  if (a.Statement == "CONNECT" && !a.Dsn.empty()) {
    if (std::string_view db = dsnPart(a.Dsn, "dbname="); !db.empty()) {
      query = "CONNECT " + std::string(db);
    } else if (a.Driver == "sqlite") {
      query = "CONNECT " + std::string(a.Dsn);
    }
    if (std::string_view host = dsnPart(a.Dsn, "host="); !host.empty()) extra[n++] = {"db.host", host};
    if (std::string_view port = dsnPart(a.Dsn, "port="); !port.empty()) extra[n++] = {"db.port", port};
  }
  return finishSql(ctx, received, span, query, std::span(extra.data(), n));
}

// "connect " and the connection when there is one, else the statement.
std::string connectOr(std::string_view connection, std::string_view statement) {
  return connection.empty() ? std::string(statement) : "connect " + std::string(connection);
}

bool convertOci8(SpanContext& ctx, TraceSpan& received, Span& span) {
  OracleAnnotations a = decodeAnnotations<OracleAnnotations>(received.Annotations);
  return finishSql(ctx, received, span, connectOr(a.Dsn, a.Statement));
}

bool convertMysql(SpanContext& ctx, TraceSpan& received, Span& span) {
  ExtMysqlAnnotations a = decodeAnnotations<ExtMysqlAnnotations>(received.Annotations);
  return finishSql(ctx, received, span, connectOr(a.Host, a.Statement));
}

bool convertMysqli(SpanContext& ctx, TraceSpan& received, Span& span) {
  ExtMysqliAnnotations a = decodeAnnotations<ExtMysqliAnnotations>(received.Annotations);
  return finishSql(ctx, received, span, connectOr(a.Dsn, a.Statement));
}

// ---- HTTP ----

// The operation of an outgoing call: the URL's host and, unless it is 80
// or 443, its port; "unknown" for a text that is no URL.
std::string externalOperation(std::string_view url) {
  auto u = parseUrl(url);
  if (!u) return "unknown";
  std::string op(u->hostname());
  std::string_view port = u->port();
  if (!port.empty() && port != "80" && port != "443") {
    op += ':';
    op += port;
  }
  return op;
}

bool convertHttp(SpanContext& ctx, TraceSpan& received, Span& span) {
  HttpAnnotations a = decodeAnnotations<HttpAnnotations>(received.Annotations);
  span.Name = "http";
  std::array<Entry, 12> entries;
  size_t n = 0;
  for (Entry e : {Entry{"url", a.Url}, Entry{"method", a.Method}, Entry{"http.status", a.StatusCode},
                  Entry{"net.in", a.NetIn}, Entry{"net.out", a.NetOut}}) {
    entries[n++] = e;
  }
  for (Entry e : {Entry{"soap.action", a.SoapAction}, Entry{"curl.namelookup", a.CurlNamelookup},
                  Entry{"curl.connect", a.CurlConnect}, Entry{"curl.appconnect", a.CurlAppConnect},
                  Entry{"curl.pretransfer", a.CurlPreTransfer}, Entry{"curl.starttransfer", a.CurlStartTransfer},
                  Entry{"curl.redirect", a.CurlRedirect}}) {
    if (!e.second.empty()) entries[n++] = e;
  }
  span.Annotations = mapOf(std::span(entries.data(), n));
  span.SpanId = received.SpanId.view();

  auto m = std::make_unique<Measurement>();
  // Microseconds to milliseconds, rounded half up, without overflow.
  m->WallTime = static_cast<int64_t>(received.Duration / 1000 + (received.Duration % 1000 >= 500 ? 1 : 0));
  m->ApiKey = ctx.Trace.ApiKey;
  const std::string& service = ctx.Trace.Service;
  m->Service = service.empty() || service == "all" ? std::string(kDefaultService) : service;
  m->Service += "[external]";
  m->Operation = externalOperation(a.Url);
  if (!a.StatusCode.empty()) {
    auto status = parseDecimal(a.StatusCode);
    m->Error = !status || *status > 499;
  }
  ctx.Measurements.push_back(std::move(m));
  return true;
}

// ---- spans that only rename their annotations ----

bool convertTemplate(SpanContext&, TraceSpan& received, Span& span) {
  TemplateAnnotations a = decodeAnnotations<TemplateAnnotations>(received.Annotations);
  span.Name = "view";
  span.Annotations = mapOf({{"title", a.Template}});
  return true;
}

bool convertShell(SpanContext&, TraceSpan& received, Span& span) {
  ShellAnnotations a = decodeAnnotations<ShellAnnotations>(received.Annotations);
  span.Name = "shell";
  span.Annotations = mapOf({{"cmd", a.Command}});
  return true;
}

bool convertGraphql(SpanContext&, TraceSpan& received, Span& span) {
  GraphqlAnnotations a = decodeAnnotations<GraphqlAnnotations>(received.Annotations);
  span.Name = "graphql";
  span.Annotations = mapOf({{"graphql.query", a.Query}});
  return true;
}

bool convertSession(SpanContext&, TraceSpan& received, Span& span) {
  SessionAnnotations a = decodeAnnotations<SessionAnnotations>(received.Annotations);
  span.Name = "php";
  span.Annotations = mapOf({{"title", "session_start"}, {"session.save_handler", a.Handler}});
  return true;
}

bool convertDoctrine(SpanContext&, TraceSpan& received, Span& span) {
  DoctrineAnnotations a = decodeAnnotations<DoctrineAnnotations>(received.Annotations);
  if (a.Type == "dql") {
    span.Name = "doctrine.query";
    span.Annotations = mapOf({{"sql", a.Dql}});
  } else {
    span.Name = "doctrine.load";
    span.Annotations = mapOf({{"title", a.Entity}, {"type", a.Type}});
  }
  return true;
}

bool convertFn(SpanContext&, TraceSpan& received, Span& span) {
  FnAnnotations a = decodeAnnotations<FnAnnotations>(received.Annotations);
  span.Name = "php";
  std::string title = a.Class.empty() ? std::string(a.Function) : std::string(a.Class) + "::" + std::string(a.Function);
  span.Annotations = mapOf({{"title", title}});
  return true;
}

// ---- Shopware ----

constexpr std::string_view kShopwareWorkerOperations[] = {
    "Shopware\\Core\\Framework\\MessageQueue\\Api\\ConsumeMessagesController::consumeMessages",
    "Shopware\\Core\\Framework\\MessageQueue\\ScheduledTask\\Api\\ScheduledTaskController::runScheduledTasks",
};

bool convertShopware(SpanContext& ctx, TraceSpan& received, Span& span) {
  ShopwareAnnotations a = decodeAnnotations<ShopwareAnnotations>(received.Annotations);
  span.Annotations = mapOf({{"environment", a.Enviroment}, {"debug", a.Debug}});
  span.Name = std::move(received.Name);
  auto& observations = ctx.Trace.Observations;
  observations.push_back({"shopware_debug", a.Debug == "1" ? 2 : 0, ""});
  observations.push_back({"shopware_nonprod", a.Enviroment == "prod" || a.Enviroment == "production" ? 0 : 1, ""});
  for (std::string_view op : kShopwareWorkerOperations) {
    if (ctx.Trace.Operation == op) observations.push_back({"shopware6.admin_worker", 1, ""});
  }
  return true;
}

// ---- custom spans ----

bool convertCustom(SpanContext& ctx, TraceSpan& received, Span& span) {
  const std::string* type = received.Annotations.get("custom_type");
  if (type && (*type == "view" || *type == "event" || *type == "php.ctrl")) {
    // Treated like a span of an unknown category, with only its title.
    span.Name = *type;
    StringMap& a = span.Annotations.emplace();
    if (const std::string* title = received.Annotations.get("title")) a.insert_or_assign("title", *title);
    return true;
  }
  if (!ctx.Config || !ctx.Config->feature("custom_spans")) return false;
  return convertDefault(ctx, received, span);
}

// ---- PHP errors ----

constexpr std::string_view kUncaught = "Uncaught ";

bool convertPhpError(SpanContext& ctx, TraceSpan& received, Span&) {
  ErrorAnnotations a = decodeAnnotations<ErrorAnnotations>(received.Annotations);
  auto e = std::make_unique<errors::Error>();
  e->ApiKey = ctx.Trace.ApiKey;
  e->Count = received.ErrorCount > 1 ? received.ErrorCount : 1;
  errors::ErrorData& d = e->Error;
  d.Level = errorLevel(a.Level);
  if (d.Level == "error") {
    ctx.Trace.Error = true;
    ctx.Trace.ErrorType = a.Type;
  }
  // PHP reports an uncaught exception as type "Error" with the class in the
  // message: "Uncaught RuntimeException: boom".
  std::string_view type = a.Type, message = a.Message;
  if (type == "Error" && message.starts_with(kUncaught)) {
    size_t colon = message.find(':');
    if (colon != std::string_view::npos && colon > kUncaught.size()) {
      type = message.substr(kUncaught.size(), colon - kUncaught.size());
      message = message.substr(colon + 1);
      message.remove_prefix(std::min(message.size(), message.find_first_not_of(' ')));
    }
  }
  d.Type = std::string(type);
  d.Message = message;
  d.File = a.File;
  d.Line = parseDecimal(a.Line).value_or(0);
  d.Code = a.Code;
  d.StringTrace = a.Trace;
  if (a.Trace.empty()) d.Trace = traceOfFrames(received.Stack, true);
  ctx.Errors.push_back(std::move(e));
  return false;
}

struct CategoryConverter {
  std::string_view Name;
  Converter Convert;
};

// Received span name -> converter, sorted by name.
constexpr std::array<CategoryConverter, 17> kConverters = {{
    {"custom", &convertCustom},
    {"doctrine", &convertDoctrine},
    {"fn", &convertFn},
    {"graphql", &convertGraphql},
    {"http", &convertHttp},
    {"mysql", &convertMysql},
    {"mysqli", &convertMysqli},
    {"oci8", &convertOci8},
    {"pdo", &convertPdo},
    {"php.error", &convertPhpError},
    {"session", &convertSession},
    {"shell", &convertShell},
    {"shopware", &convertShopware},
    {"shopware6", &convertShopware},
    {"smarty", &convertTemplate},
    {"twig", &convertTemplate},
    {"view", &convertTemplate},
}};
static_assert(std::is_sorted(kConverters.begin(), kConverters.end(),
                             [](const CategoryConverter& a, const CategoryConverter& b) { return a.Name < b.Name; }));

Converter converterFor(std::string_view name) {
  auto it = std::lower_bound(kConverters.begin(), kConverters.end(), name,
                             [](const CategoryConverter& c, std::string_view n) { return c.Name < n; });
  return it != kConverters.end() && it->Name == name ? it->Convert : &convertDefault;
}

struct WhitelistEntry {
  std::string_view Span, Category;
};

// Converted span name -> downstream category, sorted by span name.
constexpr std::array<WhitelistEntry, 14> kDownstreamWhitelist = {{
    {"amqp", "queue"},
    {"apcu", "apcu"},
    {"beanstalk", "queue"},
    {"cache", "cache"},
    {"es", "es"},
    {"http", "http"},
    {"kafka", "queue"},
    {"memcache", "cache"},
    {"memcached", "cache"},
    {"mongo", "mongo"},
    {"predis", "redis"},
    {"queue", "queue"},
    {"redis", "redis"},
    {"sql", "sql"},
}};

// Where the entries of each first letter a-z begin in the table; [26] is
// its end.
constexpr std::array<uint8_t, 27> kLetterStart = [] {
  std::array<uint8_t, 27> start{};
  size_t e = 0;
  for (size_t letter = 0; letter < 26; ++letter) {
    while (e < kDownstreamWhitelist.size() && kDownstreamWhitelist[e].Span[0] < static_cast<char>('a' + letter)) ++e;
    start[letter] = static_cast<uint8_t>(e);
  }
  start[26] = static_cast<uint8_t>(kDownstreamWhitelist.size());
  return start;
}();

}  // namespace

bool convertSpan(SpanContext& ctx, TraceSpan& received, Span& span) {
  return converterFor(received.Name)(ctx, received, span);
}

std::string_view downstreamCategory(std::string_view spanName) {
  // Every span is looked up, most without an entry: only the entries that
  // begin with the name's first letter are compared.
  if (spanName.empty() || spanName[0] < 'a' || spanName[0] > 'z') return {};
  size_t letter = static_cast<size_t>(spanName[0] - 'a');
  for (size_t i = kLetterStart[letter]; i < kLetterStart[letter + 1]; ++i) {
    if (kDownstreamWhitelist[i].Span == spanName) return kDownstreamWhitelist[i].Category;
  }
  return {};
}

}  // namespace gl
