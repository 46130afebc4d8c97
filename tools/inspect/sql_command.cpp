// gloamery-inspect sql: reads statements from standard input, one per line
// (or separated by NUL bytes with -0), runs each through the daemon's SQL
// anonymizer and writes one JSON object per statement and line:
//
//   {"type":"SELECT","anonymized":"SELECT a FROM t WHERE id = ?",
//    "tables":["t"],"columns":[],"error":null,"partial":null}
//
// A statement the parser rejects gives null type and anonymized text, empty
// lists, the error and the partial text written up to the failure.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "sql/parser.h"
#include "util/json_writer.h"

namespace gl::inspect {
namespace {

constexpr const char* kHelp =
    "Usage: gloamery-inspect sql [options] < statements\n"
    "\n"
    "Anonymizes SQL statements exactly as the daemon does before a trace or a\n"
    "slow-query report leaves this host. Reads one statement per line from\n"
    "standard input and writes one JSON object per statement:\n"
    "  {\"type\":...,\"anonymized\":...,\"tables\":[...],\"columns\":[...],\n"
    "   \"error\":...,\"partial\":...}\n"
    "\"error\" and \"partial\" are null unless the statement could not be parsed;\n"
    "then \"type\" and \"anonymized\" are null and \"partial\" holds the text\n"
    "anonymized up to the failure.\n"
    "\n"
    "Options:\n"
    "  -0, --null          statements are separated by NUL bytes, not line feeds\n"
    "                      (for statements that span several lines)\n"
    "  --stop-on-table     stop at the first table name (as with no_span_sql_http)\n"
    "  --avoid-skips       keep long lists, sub-queries and unions whole\n"
    "                      (as for a statement that took most of a request)\n"
    "  --collect-columns   list the column names (as for slow-query reports)\n"
    "  -h, --help          show this help\n";

struct Options {
  bool NulSeparated = false;
  bool StopOnTable = false;
  bool AvoidSkips = false;
  bool CollectColumns = false;
};

// Parses the options; false (after a message on stderr) on bad usage.
bool parseOptions(int argc, char** argv, Options& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (isHelpFlag(a)) help = true;
    else if (a == "-0" || a == "--null") o.NulSeparated = true;
    else if (a == "--stop-on-table") o.StopOnTable = true;
    else if (a == "--avoid-skips") o.AvoidSkips = true;
    else if (a == "--collect-columns") o.CollectColumns = true;
    else {
      std::fprintf(stderr, "gloamery-inspect sql: unknown option '%s'\n\n%s", argv[i], kHelp);
      return false;
    }
  }
  return true;
}

void writeList(json::Writer& w, std::string_view key, const std::vector<std::string>* items) {
  w.key(key);
  w.beginArray();
  if (items) {
    for (const std::string& s : *items) w.string(s);
  }
  w.endArray();
}

void writeResult(std::string& out, const sql::ParseResult& r) {
  json::Writer w(out);
  w.beginObject();
  const sql::Statement* st = r ? &*r : nullptr;
  w.key("type");
  st ? w.string(st->Type) : w.null();
  w.key("anonymized");
  st ? w.string(st->Anonymized) : w.null();
  writeList(w, "tables", st ? &st->Tables : nullptr);
  writeList(w, "columns", st ? &st->Columns : nullptr);
  w.key("error");
  st ? w.null() : w.string(r.error().Message);
  w.key("partial");
  st ? w.null() : w.string(r.error().Partial);
  w.endObject();
  out += '\n';
}

// Reads records separated by one byte, reusing one buffer.
class RecordReader {
 public:
  RecordReader(std::FILE* in, char sep) : in_(in), sep_(sep) {}
  ~RecordReader() { std::free(line_); }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next record without its separator; false at the end of input when
  // nothing was read.
  bool next(std::string_view& record) {
    ssize_t n = getdelim(&line_, &capacity_, sep_, in_);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    if (len > 0 && line_[len - 1] == sep_) --len;
    record = std::string_view(line_, len);
    return true;
  }

 private:
  std::FILE* in_;
  char sep_;
  char* line_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace

int runSql(int argc, char** argv) {
  Options o;
  bool help = false;
  if (!parseOptions(argc, argv, o, help)) return kExitUsage;
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  RecordReader reader(stdin, o.NulSeparated ? '\0' : '\n');
  std::string_view record;
  std::string out;
  while (reader.next(record)) {
    sql::Parser p(record);
    p.StopOnTable = o.StopOnTable;
    p.AvoidSkips = o.AvoidSkips;
    p.CollectColums = o.CollectColumns;
    out.clear();
    writeResult(out, p.parse());
    if (!writeOutput(out, "sql")) return 1;
  }
  if (std::ferror(stdin)) {
    std::perror("gloamery-inspect sql: reading the input");
    return 1;
  }
  return 0;
}

}  // namespace gl::inspect
