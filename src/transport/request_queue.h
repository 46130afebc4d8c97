// RequestQueue: the retry buffer of the HTTP sender. Requests whose first
// attempt failed for a retryable reason wait here, oldest first, until a
// retry cycle takes them out again.
//
// The buffer is bounded by an estimate of the bytes its requests occupy:
// adding a request that does not fit drops the oldest ones first, and a
// request larger than the whole buffer is refused. Every request that leaves
// the buffer without another attempt (pushed out for room, too old when a
// cycle takes it) is answered to its waiting caller with an error at once,
// so no caller waits for ever; each such drop is counted in debugInfo.
//
// All operations run under the queue's one lock; no attempt is ever made
// while it is held, and waiting callers are answered after it is released.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "transport/http_sender.h"
#include "util/error.h"

namespace gl {

// The bytes a buffered request is counted with: its payload, path and
// header texts and a fixed part for the record itself. Never less than the
// payload length, and the same whenever it is asked (nothing it counts
// changes while a request is buffered).
int64_t requestSizeEstimate(const RequestData& req);

class RequestQueue {
 public:
  // `clock` measures request ages (from CreatedAt).
  RequestQueue(int64_t capacityBytes, TimeSource& clock);
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Appends a request, first dropping the oldest ones when it would not fit.
  // Fails with "Payload size exceeds buffer capacity." for a request larger
  // than the whole buffer (the request is then not kept and not answered:
  // its caller gets the error).
  Status enqueueRequest(RequestData req);

  // Removes the oldest request; an error when the buffer is empty.
  Result<RequestData> dequeueRequest();

  // A retry cycle's batch: the oldest requests until their payloads add up
  // to at least `limit` bytes (the request that crosses the limit is taken
  // too). Requests older than `maxAgeSeconds` whole seconds are dropped on
  // the way and answered with an error.
  std::vector<RequestData> dequeueUpToBytes(int64_t limit, uint32_t maxAgeSeconds);

  // Drops the oldest requests until their estimates add up to at least
  // `bytes`; an error when the buffer runs empty first (what was dropped
  // stays dropped).
  Status dropBytes(int64_t bytes);

  // Answers every buffered request with `why` and empties the buffer.
  void clear(const Error& why);

  int64_t capacityBytes() const { return capacityBytes_; }
  int64_t sizeBytes() const;
  size_t size() const;

 private:
  struct Entry {
    RequestData Request;
    int64_t Size = 0;
  };

  // Under mu_: removes the oldest entries until `bytes` are gone, moving them
  // to `dropped`; false when the queue ran empty first.
  bool dropBytesLocked(int64_t bytes, std::vector<RequestData>& dropped);

  const int64_t capacityBytes_;
  TimeSource& clock_;
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  int64_t sizeBytes_ = 0;
};

// Hands `result` to the caller waiting on the request, if one does.
void deliverResult(RequestData& req, SendResult result);

}  // namespace gl
