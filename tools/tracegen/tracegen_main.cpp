// tracegen: prints a generated trace payload (or its socket envelope).
//
//   tracegen [-kind full|measurement] [-seed N] [-spans N] [-errors] [-envelope]
#include <cstdio>
#include <string>
#include <vector>

#include "tracegen.h"
#include "util/flags.h"

int main(int argc, char** argv) {
  std::string kind;
  int64_t seed = 0, spans = 0;
  bool wrap = false, errors = false;
  gl::FlagSet flags("tracegen");
  flags.text("kind", &kind, "full", "full (a profile) or measurement (the root span alone)");
  flags.integer("seed", &seed, 1, "random seed");
  flags.integer("spans", &spans, 100, "number of spans of a full trace, root included");
  flags.flag("errors", &errors, false, "make about one child span in 25 a PHP error span");
  flags.flag("envelope", &wrap, false, "wrap the payload in a socket envelope");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  // The test of parsed comes first because the later operands dereference it or read values that
  // only a successful parse has filled in. A count below 1 is refused since the root span is
  // itself counted.
  if (!parsed || parsed->HelpAsked || (kind != "full" && kind != "measurement") || spans < 1) {
    if (!parsed) std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    std::fprintf(stderr, "usage: tracegen [options]\n%s", flags.usage().c_str());
    // Asking for help exits with 0, a bad command line with 2. The usage text goes to stderr in
    // both cases, so stdout carries nothing but a payload.
    return parsed && parsed->HelpAsked ? 0 : 2;
  }
  gl::tracegen::Options o;
  // Keeps the low 32 bits, so -1 becomes 4294967295 and 4294967296 becomes 0.
  o.Seed = static_cast<uint32_t>(seed);
  o.Spans = static_cast<int>(spans);
  o.Errors = errors;
  std::string payload = kind == "full" ? gl::tracegen::realisticTrace(o) : gl::tracegen::measurementOnlyTrace(o);
  if (wrap) payload = gl::tracegen::envelope(payload);
  // Written by length, so the bytes go out unchanged; the newline after them is not part of the
  // payload.
  std::fwrite(payload.data(), 1, payload.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
