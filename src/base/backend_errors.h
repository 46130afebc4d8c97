// BackendErrors: the HTTP sender's four failure counters, kept apart from
// the sender so that the measurements payload can carry a copy of them
// without depending on the transport.
#pragma once

#include <atomic>
#include <cstdint>

namespace gl {

namespace json {
class Writer;
}

// The four failure counters. Each is changed only by atomic add or exchange
// and read without a lock. A copy takes an atomic snapshot of each counter,
// so a payload can hold one by value.
struct BackendErrors {
  std::atomic<uint32_t> Timeouts{0};
  std::atomic<uint32_t> ConnectionErrors{0};
  std::atomic<uint32_t> ServerErrors{0};
  std::atomic<uint32_t> ClientErrors{0};

  BackendErrors() = default;
  BackendErrors(const BackendErrors& o) { *this = o; }
  BackendErrors& operator=(const BackendErrors& o);

  // Sets all four counters to 0, each by an atomic exchange.
  void reset();
  // The sum of the four counters.
  uint32_t total() const;
};

// Writes {"timeouts":..,"connection_errors":..,"server_errors":..,"client_errors":..}.
void writeJson(json::Writer& w, const BackendErrors& e);

}  // namespace gl
