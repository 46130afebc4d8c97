// Error messages and text traces as a local process could send them:
// parseTrace, sanitize and computeFingerprint (and process, without source
// excerpts) run without faults, keep at most 100 trace lines, leave no
// user information in a URL of the message, and give a well-formed
// fingerprint.
//
// Input: one byte choosing the type (none, one of the types with message
// rules, or a plain one) and whether arguments are removed, then the
// message, the text trace and the level, separated by NUL bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/fingerprint.h"
#include "errors/process.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kTypes[] = {
    "PDOException",
    "Symfony\\Component\\Routing\\Exception\\ResourceNotFoundException",
    "Shopware\\Core\\Checkout\\Customer\\Exception\\CustomerNotFoundException",
    "Symfony\\Component\\Process\\Exception\\ProcessFailedException",
    "Doctrine\\DBAL\\Exception",
    "Doctrine\\DBAL\\Exception\\DriverException",
    "Solarium\\Exception\\HttpException",
    "Predis\\Connection\\ConnectionException",
    "RedisException",
    "Error",
    "RuntimeException",
};

std::string_view field(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view f = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return f;
}

// After redaction the text after every "://" up to the next blank has no
// "@" but the one right after "[redacted]" at its start.
void checkNoUserInfo(const std::string& m) {
  for (size_t sep = m.find("://"); sep != std::string::npos; sep = m.find("://", sep + 3)) {
    size_t start = sep + 3;
    size_t end = m.find(' ', start);
    std::string_view run = std::string_view(m).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = run.rfind('@');
    check(at == std::string_view::npos || at == 0 || (at == 10 && run.starts_with("[redacted]")));
  }
}

void checkFingerprint(const std::string& f) {
  if (f.empty()) return;
  check(f.size() == 34 && f.starts_with("1_"));
  for (char c : f.substr(2)) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t select = data[0];
  gl::errors::Error e;
  size_t t = select % (std::size(kTypes) + 2);
  if (t < std::size(kTypes)) e.Error.Type = std::string(kTypes[t]);
  if (t == std::size(kTypes)) e.Error.Type = "Custom";
  e.Error.Message = field(rest);
  e.Error.StringTrace = field(rest);
  e.Error.Level = field(rest);
  e.Error.File = field(rest);
  gl::errors::Error whole = e;

  gl::errors::parseTrace(e, false, (select & 0x80) != 0);
  check(e.Error.Trace.size() <= gl::errors::kMaxTraceLines && e.Error.StringTrace.empty());
  gl::errors::sanitize(e);
  checkNoUserInfo(e.Error.Message);
  gl::errors::computeFingerprint(e);
  checkFingerprint(e.Error.Fingerprint);

  gl::errors::process(whole, false);
  check(whole.Error.Trace.size() <= gl::errors::kMaxTraceLines && !whole.Error.Source.empty());
  checkNoUserInfo(whole.Error.Message);
  checkFingerprint(whole.Error.Fingerprint);
  return 0;
}
