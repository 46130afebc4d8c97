// gloamery-inspect sql end to end: the whole corpus through the tool (one
// run per option set, statements separated by NUL bytes), line mode, and
// the usage errors.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "corpus.h"
#include "tool_run.h"

namespace gl::sql::test {
namespace {

using gl::testing::ToolRun;

// Runs the tool with `args`, feeding `input` through a temporary file.
ToolRun runTool(const std::string& args, const std::string& input) {
  return gl::testing::runTool(GL_INSPECT_BIN, args, input);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::optional<std::string> optionalText(simdjson::ondemand::value v) {
  if (v.is_null()) return std::nullopt;
  return std::string(std::string_view(v.get_string().value()));
}

std::vector<std::string> texts(simdjson::ondemand::value v) {
  std::vector<std::string> out;
  simdjson::ondemand::array items = v.get_array().value();  // must outlive the loop
  for (auto item : items) out.emplace_back(std::string_view(item.get_string().value()));
  return out;
}

void expectLineMatches(const std::string& line, const CorpusEntry& e) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(line);
  auto doc = parser.iterate(json).value();
  auto o = doc.get_object().value();
  // The keys in the order the tool writes them.
  EXPECT_EQ(optionalText(o["type"].value()), e.type);
  EXPECT_EQ(optionalText(o["anonymized"].value()), e.anonymized);
  EXPECT_EQ(texts(o["tables"].value()), e.tables);
  EXPECT_EQ(texts(o["columns"].value()), e.columns);
  EXPECT_EQ(optionalText(o["error"].value()), e.error);
  EXPECT_EQ(optionalText(o["partial"].value()), e.partial);
}

TEST(InspectSql, CorpusThroughTheTool) {
  std::vector<CorpusEntry> corpus = loadCorpus(GL_SQL_CORPUS);
  std::map<std::string, std::vector<const CorpusEntry*>> byOptions;
  for (const CorpusEntry& e : corpus) {
    std::string args;
    for (const std::string& o : e.options) args += " " + o;
    byOptions[args].push_back(&e);
  }
  for (const auto& [args, entries] : byOptions) {
    std::string input;
    for (const CorpusEntry* e : entries) input += e->sql + '\0';
    ToolRun run = runTool("sql -0" + args, input);
    ASSERT_EQ(run.status, 0) << args;
    std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), entries.size()) << args;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(entries[i]->sql);
      expectLineMatches(out[i], *entries[i]);
    }
  }
}

TEST(InspectSql, OneStatementPerLine) {
  ToolRun run = runTool("sql --collect-columns", "SELECT a FROM t WHERE b = 'x'\n\nUPDATE t\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"type\":\"SELECT\",\"anonymized\":\"SELECT a FROM t WHERE b = ?\",\"tables\":[\"t\"],"
            "\"columns\":[\"a\"],\"error\":null,\"partial\":null}\n"
            "{\"type\":\"OTHER\",\"anonymized\":\"\",\"tables\":[],\"columns\":[],\"error\":null,\"partial\":null}\n"
            "{\"type\":null,\"anonymized\":null,\"tables\":[],\"columns\":[],"
            "\"error\":\"Expected IDENT, found EOT\",\"partial\":\"UPDATE \"}\n");
}

TEST(InspectSql, Usage) {
  EXPECT_EQ(runTool("", "").status, 2);
  EXPECT_EQ(runTool("nonsense", "").status, 2);
  EXPECT_EQ(runTool("sql --bogus", "").status, 2);
  ToolRun help = runTool("sql --help", "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--avoid-skips"), std::string::npos);
  ToolRun top = runTool("--help", "");
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("sql"), std::string::npos);
}

}  // namespace
}  // namespace gl::sql::test
