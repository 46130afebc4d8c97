// What the StatsD export adds to the recording of one measurement on the
// monitor loop: Record builds the names and queues three values; the
// client thread sends them (to a UDP socket nobody reads) meanwhile.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/application.h"
#include "metrics/metrics.h"
#include "trace/measurement.h"

namespace gl {
namespace {

template <class M>
void BM_Record(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  StatsdClientOptions options;
  options.FlushInterval = std::chrono::milliseconds(1);  // keeps the queue short under this load
  options.OriginDetection = false;
  auto client = StatsdClient::create("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), options);
  if (!client) {
    state.SkipWithError(client.error().Message.c_str());
    return;
  }
  M metrics(std::move(*client));
  Application app;
  Measurement m;
  m.Service = "shop";
  m.WallTime = 42;
  int64_t i = 0;
  for (auto _ : state) {
    m.Error = (++i & 15) == 0;
    metrics.record(m, app);
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

BENCHMARK(BM_Record<StatsdMetrics>);
BENCHMARK(BM_Record<DogStatsdMetrics>);

}  // namespace
}  // namespace gl
