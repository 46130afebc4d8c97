// What the local backend received, decoded once, for the console's pages.
//
// The backend's server threads add() every request; add() decodes it with
// the shared payload decoder outside the lock and appends it. Pages take a
// view(): shared pointers to the entries at that moment, so a page renders
// from a consistent list while new requests keep arriving. Memory is
// bounded: beyond the limits the oldest entries are forgotten (and
// counted), never the newest.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "payload_decoder.h"

namespace gl::console {

struct Received {
  uint64_t Seq = 0;  // 1, 2, ... in arrival order
  int64_t ReceivedAt = 0;  // Unix seconds
  // The number of the measurements submission (1, 2, ...); 0 for other
  // requests.
  uint64_t Interval = 0;
  payload::Request Raw;
  payload::Decoded Content;
  size_t Bytes = 0;  // what the entry holds, for the memory bound
};

struct StoreLimits {
  size_t MaxRequests = 5000;
  size_t MaxBytes = size_t{512} << 20;
};

class ConsoleStore {
 public:
  explicit ConsoleStore(StoreLimits limits = {});

  // Decodes `req` (its contents already undone by decodeContents) and keeps
  // it, received at `receivedAt` (Unix seconds).
  void add(payload::Request req, int64_t receivedAt);

  struct View {
    std::vector<std::shared_ptr<const Received>> Entries;  // oldest first
    uint64_t Generation = 0;  // requests received so far; changes with every add
    uint64_t Forgotten = 0;  // oldest entries dropped for the memory bound
  };
  View view() const;
  uint64_t generation() const;

 private:
  StoreLimits limits_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Received>> entries_;
  uint64_t received_ = 0;
  uint64_t intervals_ = 0;
  uint64_t forgotten_ = 0;
  size_t bytes_ = 0;
};

}  // namespace gl::console
