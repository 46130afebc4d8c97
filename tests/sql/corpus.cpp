// Reads corpus.jsonl line by line with simdjson's on-demand parser.
#include "corpus.h"

#include <fstream>
#include <stdexcept>

#include <simdjson.h>

namespace gl::sql::test {
namespace {

std::optional<std::string> optionalText(simdjson::ondemand::object& o, const char* key) {
  simdjson::ondemand::value v = o[key].value();
  if (v.is_null()) return std::nullopt;
  return std::string(std::string_view(v.get_string().value()));
}

std::vector<std::string> texts(simdjson::ondemand::object& o, const char* key) {
  std::vector<std::string> out;
  simdjson::ondemand::array items = o[key].get_array().value();  // must outlive the loop
  for (auto item : items) out.emplace_back(std::string_view(item.get_string().value()));
  return out;
}

}  // namespace

std::vector<CorpusEntry> loadCorpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  simdjson::ondemand::parser parser;
  std::vector<CorpusEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    simdjson::padded_string json(line);
    simdjson::ondemand::document doc = parser.iterate(json).value();
    simdjson::ondemand::object o = doc.get_object().value();
    CorpusEntry e;
    // Keys are read in the order they are written.
    e.sql = std::string(std::string_view(o["sql"].get_string().value()));
    e.options = texts(o, "options");
    e.type = optionalText(o, "type");
    e.anonymized = optionalText(o, "anonymized");
    e.tables = texts(o, "tables");
    e.columns = texts(o, "columns");
    e.error = optionalText(o, "error");
    e.partial = optionalText(o, "partial");
    entries.push_back(std::move(e));
  }
  return entries;
}

ParseResult parseWithOptions(std::string_view sql, const std::vector<std::string>& options) {
  Parser p(sql);
  for (const std::string& o : options) {
    if (o == "--stop-on-table") p.StopOnTable = true;
    else if (o == "--avoid-skips") p.AvoidSkips = true;
    else if (o == "--collect-columns") p.CollectColums = true;
    else throw std::runtime_error("unknown corpus option " + o);
  }
  return p.parse();
}

}  // namespace gl::sql::test
