// The statement corpus (tests/sql/corpus.jsonl): realistic statements of
// several SQL dialects and ORMs, each with the options it is parsed with and
// the expected result. One JSON object per line:
//   {"sql":..., "options":["--avoid-skips", ...], "type":..., "anonymized":...,
//    "tables":[...], "columns":[...], "error":..., "partial":...}
// The options are those of `gloamery-inspect sql`; "type", "anonymized",
// "error" and "partial" may be null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/parser.h"

namespace gl::sql::test {

struct CorpusEntry {
  std::string sql;
  std::vector<std::string> options;
  std::optional<std::string> type;
  std::optional<std::string> anonymized;
  std::vector<std::string> tables;
  std::vector<std::string> columns;
  std::optional<std::string> error;
  std::optional<std::string> partial;
};

// Reads the corpus; throws std::runtime_error when it cannot.
std::vector<CorpusEntry> loadCorpus(const std::string& path);

// Parses `sql` with the parser options named like the tool's options.
ParseResult parseWithOptions(std::string_view sql, const std::vector<std::string>& options);

}  // namespace gl::sql::test
