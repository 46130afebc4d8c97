// The dry-run dump's key redaction of a measurements request with one
// multipart field per application: its cost as the number of applications
// grows (it rewrote the whole body once per key before: 5,000 keys took
// about 150 s).
#include <benchmark/benchmark.h>

#include <string>

#include "transport/redact.h"

namespace gl {
namespace {

std::string keyOf(int i) {
  return "glmA" + std::string(15, 'k') + std::to_string(1000000 + i) + "0a1b2c";
}

// "metadata" and one field per application of ~700 bytes of Base64, as the
// gzip of a small interval gives.
std::string multipartBody(int applications) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"apps\":[]}\r\n";
  const std::string blob(700, 'Q');
  for (int i = 0; i < applications; ++i)
    body += "--b\r\nContent-Disposition: form-data; name=\"" + keyOf(i) + "\"\r\n\r\nH4sI" + blob + "\r\n";
  return body + "--b--\r\n";
}

void BM_RedactDryRunDump(benchmark::State& state) {
  const std::string body = multipartBody(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(redactApiKeys(body, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RedactDryRunDump)->Arg(100)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gl
