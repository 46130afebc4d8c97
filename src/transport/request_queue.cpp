// How the retry buffer keeps its bound: every request is counted by an
// estimate of its size, the oldest are dropped (their callers answered)
// to make room, and a retry cycle takes requests out up to a byte limit,
// answering those past their age limit.
#include "transport/request_queue.h"

#include "base/debug_info.h"
#include "base/log.h"
#include "util/byte_size.h"

namespace gl {
namespace {

// The record itself, the header map's nodes and the result hand-over: a
// rough fixed part, so that many tiny requests cannot hide in the bound.
constexpr int64_t kRecordBytes = 256;
constexpr int64_t kHeaderEntryBytes = 64;

constexpr std::string_view kDroppedForRoom =
    "[HTTP retry] Request dropped from the retry buffer to make room for newer requests";

// Callers run this after releasing mu_, because set_value wakes a waiting thread that should not
// find the queue locked. Each request gets its own copy of the text.
void answerDropped(std::vector<RequestData>& dropped, std::string_view why) {
  for (auto& req : dropped) deliverResult(req, Unexpected(SendError(Error(std::string(why)))));
}

}  // namespace

int64_t requestSizeEstimate(const RequestData& req) {
  // The Id counts too. A 1000-byte payload, 20-byte path, 36-byte Id and one header of 12 + 40
  // bytes give 256 + 1056 + 64 + 52 = 1428.
  int64_t size = kRecordBytes + static_cast<int64_t>(req.Payload.size() + req.Path.size() + req.Id.size());
  for (const auto& [name, value] : req.Headers)
    size += kHeaderEntryBytes + static_cast<int64_t>(name.size() + value.size());
  return size;
}

void deliverResult(RequestData& req, SendResult result) {
  if (!req.ResultOut) return;
  // A second set_value on the same promise would throw, so the pointer is reset below and a
  // repeated call on this request returns early.
  req.ResultOut->set_value(std::move(result));
  req.ResultOut.reset();  // exactly one result per request
}

RequestQueue::RequestQueue(int64_t capacityBytes, TimeSource& clock) : capacityBytes_(capacityBytes), clock_(clock) {}

int64_t RequestQueue::sizeBytes() const {
  std::lock_guard lock(mu_);
  return sizeBytes_;
}

size_t RequestQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Status RequestQueue::enqueueRequest(RequestData req) {
  // Measured before the request is moved, and kept in its Entry so that removal subtracts exactly
  // what was added.
  const int64_t size = requestSizeEstimate(req);
  logMsg(3, "[HTTP retry] Enqueue payload with size of %s", formatByteSize(size));
  // Refused before anything is dropped; otherwise a request that can never fit would empty the
  // buffer for nothing.
  if (size > capacityBytes_) {
    add(debugInfo.RetryRefusedTooLarge);
    return fail("Payload size exceeds buffer capacity.");
  }
  std::vector<RequestData> dropped;
  bool fits;
  int64_t newSize = 0;
  {
    std::lock_guard lock(mu_);
    // Only the excess is freed. With capacity 1000, 900 in use and 300 coming in, 200 must go;
    // dropping entries of 150 and 120 leaves 630, then 930 with the new one.
    fits = sizeBytes_ + size <= capacityBytes_ || dropBytesLocked(sizeBytes_ + size - capacityBytes_, dropped);
    if (fits) {
      queue_.push_back(Entry{std::move(req), size});
      sizeBytes_ += size;
      newSize = sizeBytes_;
    }
  }
  add(debugInfo.RetryDroppedForRoom, static_cast<uint32_t>(dropped.size()));
  answerDropped(dropped, kDroppedForRoom);
  if (!fits) return fail("retry buffer ran empty before enough bytes were dropped");
  logMsg(3, "[HTTP retry] Buffer size %s", formatByteSize(newSize));
  return {};
}

Result<RequestData> RequestQueue::dequeueRequest() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return fail("retry buffer is empty");
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  sizeBytes_ -= e.Size;
  return std::move(e.Request);
}

std::vector<RequestData> RequestQueue::dequeueUpToBytes(int64_t limit, uint32_t maxAgeSeconds) {
  std::vector<RequestData> batch;
  std::vector<RequestData> tooOld;
  int64_t collected = 0;
  const auto now = clock_.monotonic();
  // The limit counts payload bytes, not estimates, and expired requests don't use it up. With a
  // limit of 5 MiB and payloads of 3 MiB, two are taken.
  while (collected < limit) {
    // The lock is taken anew for each request, so other threads can enqueue in between; that is
    // how size() can be above zero after a failed dequeue.
    auto next = dequeueRequest();
    if (!next) {
      if (size() > 0) logMsg(3, "Failed to dequeue request from retry buffer: %s", next.error());
      break;
    }
    // Fractions of a second are cut off: at a limit of 600, an age of 600.9 seconds still passes.
    // A request created after `now` was read gets a zero or negative age and is kept.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - next->CreatedAt).count();
    if (age <= static_cast<int64_t>(maxAgeSeconds)) {
      collected += static_cast<int64_t>(next->Payload.size());
      batch.push_back(std::move(*next));
    } else {
      tooOld.push_back(std::move(*next));
    }
  }
  add(debugInfo.RetryDroppedForAge, static_cast<uint32_t>(tooOld.size()));
  answerDropped(tooOld, sprintf("[HTTP retry] Request dropped from the retry buffer: older than %d seconds",
                                maxAgeSeconds));
  return batch;
}

bool RequestQueue::dropBytesLocked(int64_t bytes, std::vector<RequestData>& dropped) {
  int64_t gone = 0;
  while (gone < bytes) {
    // Entries already moved to `dropped` stay there, so the caller must answer them on false as
    // well.
    if (queue_.empty()) return false;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    sizeBytes_ -= e.Size;
    gone += e.Size;
    dropped.push_back(std::move(e.Request));
  }
  return true;
}

Status RequestQueue::dropBytes(int64_t bytes) {
  std::vector<RequestData> dropped;
  bool enough;
  {
    std::lock_guard lock(mu_);
    enough = dropBytesLocked(bytes, dropped);
  }
  add(debugInfo.RetryDroppedForRoom, static_cast<uint32_t>(dropped.size()));
  answerDropped(dropped, kDroppedForRoom);
  if (!enough) return fail("retry buffer ran empty before enough bytes were dropped");
  return {};
}

void RequestQueue::clear(const Error& why) {
  std::deque<Entry> all;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the queue in one short step, and the total is reset under the same lock so
    // the two never disagree; the answers follow once it is released.
    all.swap(queue_);
    sizeBytes_ = 0;
  }
  for (auto& e : all) deliverResult(e.Request, Unexpected(SendError(why)));
}

}  // namespace gl
