// Throughput of the SQL anonymizer in bytes of statement text per second:
// over the test corpus (realistic statements, each parsed on its own, as
// trace preparation does) and over single large statements of growing size,
// whose rate must stay flat (no quadratic walk).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "sql/parser.h"

namespace {

using gl::sql::Parser;

const std::vector<std::string>& corpusStatements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> out;
    for (auto& e : gl::sql::test::loadCorpus(GL_SQL_CORPUS)) out.push_back(std::move(e.sql));
    return out;
  }();
  return statements;
}

void parseOne(const std::string& sql, bool avoidSkips, bool collectColumns) {
  Parser p(sql);
  p.AvoidSkips = avoidSkips;
  p.CollectColums = collectColumns;
  auto r = p.parse();
  benchmark::DoNotOptimize(r);
}

// arg 0: default options (trace spans); 1: AvoidSkips + CollectColums (slow
// query reports).
void BM_Corpus(benchmark::State& state) {
  const auto& statements = corpusStatements();
  const bool full = state.range(0) == 1;
  int64_t bytes = 0;
  for (const auto& s : statements) bytes += static_cast<int64_t>(s.size());
  for (auto _ : state) {
    for (const auto& s : statements) parseOne(s, full, full);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["statements"] = static_cast<double>(statements.size());
}
BENCHMARK(BM_Corpus)->Arg(0)->Arg(1);

// A long WHERE clause of strings, numbers, IN lists and comments, about
// `size` bytes.
std::string largeStatement(size_t size) {
  std::string sql = "SELECT a, b, c, d FROM orders o JOIN customers c ON c.id = o.cid WHERE ";
  const std::string clause =
      "(o.note = 'call back after 5pm' OR o.total > 1234.50 OR o.status IN (1, 2, 3, 'x')) "
      "/* batch */ AND c.`email` <> \"nobody@example.com\" AND ";
  while (sql.size() + clause.size() < size) sql += clause;
  sql += "1 = 1";
  return sql;
}

// arg: statement size in bytes; the second arg selects AvoidSkips.
void BM_LargeStatement(benchmark::State& state) {
  const std::string sql = largeStatement(static_cast<size_t>(state.range(0)));
  const bool avoidSkips = state.range(1) == 1;
  for (auto _ : state) parseOne(sql, avoidSkips, false);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_LargeStatement)
    ->Args({100 * 1024, 0})
    ->Args({100 * 1024, 1})
    ->Args({10 * 1024, 1})
    ->Args({1024 * 1024, 1});

// An ORM's IN list of 100 KB: skipped as one "[..]".
void BM_LongInList(benchmark::State& state) {
  std::string sql = "SELECT * FROM tags WHERE tags.id IN (";
  for (int i = 0; sql.size() < 100 * 1024; ++i) sql += std::to_string(100000 + i) + ", ";
  sql += "1)";
  for (auto _ : state) parseOne(sql, false, false);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sql.size()));
}
BENCHMARK(BM_LongInList);

}  // namespace
