// A small non-blocking StatsD/DogStatsD client.
//
//   timing()/count() -> bounded queue (one short lock, no I/O; a full queue
//                       drops the value and counts it)
//   client thread, every 100 ms -> timings as lines of their own, counts
//                       summed per name and tags and written every 2 s,
//                       in DogStatsD mode its own telemetry every 10 s
//                    -> datagrams of whole lines ("name:value|type[|#tags]"),
//                       over UDP or a Unix datagram socket
//
// Sending never reports failures to the caller: a datagram that cannot be
// sent is dropped and counted. Names and tag values are made safe for the
// line protocol: control characters and "|" (and "," inside a tag value)
// become "_", so outside input cannot add lines, fields or tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace gl {

// Where the values go: "host:port" or "host" (port 8125) over UDP, or
// "unix://path" / "unixgram://path" for a Unix datagram socket.
struct StatsdAddress {
  bool UnixSocket = false;
  std::string Host;  // UDP: host name or address ("[...]" removed)
  uint16_t Port = 8125;
  std::string Path;  // Unix socket path
};

// Checks the form only; the host is resolved by StatsdClient::create.
Result<StatsdAddress> parseStatsdAddress(std::string_view address);

// The container id in the text of /proc/self/cgroup (64 hexadecimal
// digits), or "" when there is none.
std::string containerIdFromCgroup(std::string_view cgroup);

struct StatsdClientOptions {
  // The client's own sent, dropped and queued counts, every telemetry
  // interval, tagged with "client:gloameryd".
  bool Telemetry = true;
  // Marks every value with the container it comes from: the tag
  // "dd.internal.entity_id:<DD_ENTITY_ID>" when that variable is set, else
  // the field "|c:<container id>" when /proc/self/cgroup names one.
  bool OriginDetection = true;
  std::chrono::milliseconds FlushInterval{100};
  std::chrono::milliseconds AggregationInterval{2000};
  std::chrono::milliseconds TelemetryInterval{10000};
  // Values waiting for the client thread; more are dropped.
  size_t MaxQueuedValues = 65536;
};

class StatsdClient {
 public:
  // Resolves the address and opens the socket. Errors: a malformed address,
  // a host that cannot be resolved, no socket.
  static Result<std::unique_ptr<StatsdClient>> create(std::string_view address,
                                                      const StatsdClientOptions& options = {});
  // Stops the client thread after one last flush.
  ~StatsdClient();
  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  // A timing in milliseconds; `tags` is "" or "k:v,k2:v2". Sample rate 1.
  void timing(std::string_view name, std::string_view tags, int64_t milliseconds);
  // Adds `value` to a count. Sample rate 1.
  void count(std::string_view name, std::string_view tags, int64_t value);

  struct Impl;

 private:
  explicit StatsdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gl
