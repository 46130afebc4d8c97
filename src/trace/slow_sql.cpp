// How a slow query becomes an error record: its statement, span frames and
// the request's context; and the table of PHP error level names.
#include "trace/slow_sql.h"

#include "base/log.h"
#include "sql/mask.h"
#include "sql/parser.h"
#include "trace/annotations.h"
#include "util/decimal.h"
#include "util/text.h"

namespace gl {

std::vector<errors::ErrorTraceLine> traceOfFrames(const std::vector<Stack>& frames, bool withPreviousException) {
  std::vector<errors::ErrorTraceLine> trace(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Stack& frame = frames[i];
    errors::ErrorTraceLine& line = trace[i];
    line.Function = frame.Class.empty() ? frame.Function : frame.Class + "::" + frame.Function;
    line.File = frame.File;
    line.Line = frame.Line;
    if (withPreviousException) line.PreviousException = frame.PreviousException;
  }
  return trace;
}

std::unique_ptr<errors::Error> slowSqlError(const Profile& profile, std::string_view sqlQuery, const TraceSpan& span) {
  if (decodeAnnotations<SqlAnnotations>(span.Annotations).Slow.empty()) return nullptr;

  auto e = std::make_unique<errors::Error>();
  e->ApiKey = profile.ApiKey;
  e->Count = 1;
  errors::ErrorData& d = e->Error;
  d.Level = "slowsql";
  d.Annotations.emplace("duration", std::to_string(span.Duration));

  sql::Parser parser(sqlQuery);
  parser.StopOnTable = false;
  parser.AvoidSkips = true;
  parser.CollectColums = true;
  sql::ParseResult r = parser.parse();
  if (!r) {
    d.Message = "unknown";
    // The query and the parser's words about it go to the log with their
    // literals masked: the raw query may carry personal data.
    if (conf.VerbosityLevel >= 3) {
      logMsg(3, "SQL parsing error: '%s' with %s near: %s",
             text::cutForLog(sql::maskLiterals(r.error().Message), text::kLogTextLimit),
             text::cutForLog(sql::maskLiterals(sqlQuery), text::kLogTextLimit),
             text::cutForLog(r.error().Partial, text::kLogTextLimit));
    }
  } else {
    const sql::Statement& s = *r;
    logMsg(4, "SQL[%s]: %s", text::cutForLog(s.Type), text::cutForLog(s.Anonymized, text::kLogTextLimit));
    d.Message = s.Anonymized;
    d.Type = s.Type + " " + text::join(s.Tables, ", ");
    d.FingerprintDetails = text::join(s.Columns, ", ");
  }

  if (!span.Stack.empty()) {
    d.File = span.Stack.front().File;
    d.Line = span.Stack.front().Line;
    d.Trace = traceOfFrames(span.Stack, false);
  }
  return e;
}

std::string_view errorLevel(std::string_view level) {
  switch (parseDecimal(level).value_or(0)) {
    case 2:
    case 512: return "warning";
    case 8:
    case 1024: return "notice";
    case 8192:
    case 16384: return "deprecated";
    default: return "error";
  }
}

}  // namespace gl
