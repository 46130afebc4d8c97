// Fuzzes the SQL anonymizer with any bytes: the first byte picks the parser
// options, the rest is the statement. Besides crashes, hangs and leaks it
// checks what every caller relies on: a statement has a kind, a failure has
// an error, and the output is valid UTF-8 without NUL bytes (also the
// literal-masked form for log lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/mask.h"
#include "sql/parser.h"

namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned opts = data[0];
  std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);

  gl::sql::Parser p(sql);
  p.StopOnTable = opts & 1;
  p.AvoidSkips = opts & 2;
  p.CollectColums = opts & 4;
  gl::sql::ParseResult r = p.parse();
  if (r) {
    check(!r->Type.empty());
    const std::string& out = r->Anonymized;
    check(validUtf8(out) && out.find('\0') == std::string::npos);
    for (const auto& t : r->Tables) check(validUtf8(t));
    for (const auto& c : r->Columns) check(validUtf8(c));
  } else {
    const std::string& error = r.error().Message;
    check(!error.empty() && error.back() != '\n');
    check(validUtf8(r.error().Partial) && validUtf8(error));
  }

  check(validUtf8(gl::sql::maskLiterals(sql)));

  gl::sql::Scanner s(sql);
  for (gl::sql::Scanned t = s.scan(); t.Tok != gl::sql::Token::EOF_; t = s.scan()) {
    check(t.Tok != gl::sql::Token::ADD && t.Tok != gl::sql::Token::MUL);
  }
  return 0;
}
