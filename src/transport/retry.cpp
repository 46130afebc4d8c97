// The retry buffer's side of the sender (HttpRetryBuffered).
//
//   send -> first attempt -> success / non-retryable error: returned at once
//                         -> RequestError: Tries = 1, into the RequestQueue,
//                            the caller waits on the request's own promise
//   timer thread, every RetryIntervalSeconds -> a retry cycle on a thread of
//   its own (a slow cycle runs beside the next one):
//     dequeueUpToBytes(5 MiB of payload, age limit) -> one attempt each:
//       success / non-retryable  -> the caller gets it
//       RequestError, Tries < MaxRetries -> Tries + 1, back to the end
//       RequestError, retries used up    -> the caller gets the final error
//
// Attempts are made outside the queue's lock; a request's Tries is changed
// only by the thread that holds the request.
#include "base/debug_info.h"
#include "base/fault.h"
#include "transport/http_sender.h"
#include "transport/request_queue.h"
#include "util/byte_size.h"

namespace gl {
namespace {

constexpr std::string_view kMaxRetriesError = "[HTTP retry] Failed to send message after max amount of retries";

}  // namespace

HttpRetryConfig HttpRetryConfig::direct() { return HttpRetryConfig{50, 5242880, 5, 60, 600}; }
HttpRetryConfig HttpRetryConfig::proxy() { return HttpRetryConfig{50, 5242880, 3, 10, 30}; }

void formatValue(std::string& out, const HttpRetryConfig& c, bool withNames) {
  if (withNames) {
    out += sprintf("&{BufferCapacityMB:%d RetryCyclePayloadLimitBytes:%d MaxRetries:%d RetryIntervalSeconds:%d "
                   "RequestTtlSeconds:%d}",
                   c.BufferCapacityMB, c.RetryCyclePayloadLimitBytes, c.MaxRetries, c.RetryIntervalSeconds,
                   c.RequestTtlSeconds);
  } else {
    out += sprintf("&{%d %d %d %d %d}", c.BufferCapacityMB, c.RetryCyclePayloadLimitBytes, c.MaxRetries,
                   c.RetryIntervalSeconds, c.RequestTtlSeconds);
  }
}

void HttpSender::startRetryBuffer(const HttpRetryConfig& config, bool startTimer) {
  retryConfig_ = std::make_unique<HttpRetryConfig>(config);
  requestQueue_ = std::make_unique<RequestQueue>(config.BufferCapacityMB * 1048576, clock_);
  if (startTimer) retryTimer_ = std::thread([this] { runGuarded("retryTimer", [this] { runRetryTimer(); }); });
}

void HttpSender::stopRetryBuffer() {
  if (!requestQueue_) return;
  {
    std::unique_lock lock(retryMu_);
    stopping_ = true;
    retryCv_.notify_all();
  }
  if (retryTimer_.joinable()) retryTimer_.join();
  {
    std::unique_lock lock(retryMu_);
    retryCv_.wait(lock, [this] { return runningCycles_ == 0; });
  }
  requestQueue_->clear(Error("the HTTP sender was closed"));
}

void HttpSender::runRetryTimer() {
  const auto interval = std::chrono::seconds(retryConfig_->RetryIntervalSeconds);
  std::unique_lock lock(retryMu_);
  while (!retryCv_.wait_for(lock, interval, [this] { return stopping_; })) {
    ++runningCycles_;
    std::thread([this] {
      runGuarded("retryPreviousRequests", [this] { retryPreviousRequests(); });
      std::lock_guard done(retryMu_);
      --runningCycles_;
      retryCv_.notify_all();
    }).detach();
  }
}

SendResult HttpSender::trySendOrQueueForRetry(std::string payload, std::string path, HttpHeaders headers) {
  auto resultOut = std::make_shared<std::promise<SendResult>>();
  auto result = resultOut->get_future();
  RequestData req = RequestData::create(std::move(payload), std::move(path), std::move(headers), resultOut, clock_);
  SendResult first = attempt(req);
  if (first || !first.error().retryable()) return first;

  req.Tries = 1;
  if (auto stored = requestQueue_->enqueueRequest(std::move(req)); !stored) {
    logMsg(3, "[HTTP retry] Failed to store request in buffer for later retries: %s", stored.error());
    return Unexpected(SendError(stored.error()));
  }
  return result.get();
}

void HttpSender::retryPreviousRequests() {
  RequestQueue& queue = *requestQueue_;
  const int64_t before = queue.sizeBytes();
  std::vector<RequestData> batch =
      queue.dequeueUpToBytes(retryConfig_->RetryCyclePayloadLimitBytes, retryConfig_->RequestTtlSeconds);
  if (!batch.empty()) {
    const int64_t now = queue.sizeBytes();
    logMsg(3, "[HTTP retry] Dequeued %d requests (%s) for retry - new buffer level at %s/%s", batch.size(),
           formatByteSize(before - now), formatByteSize(now), formatByteSize(queue.capacityBytes()));
  }
  for (auto& req : batch) retryOne(std::move(req));
}

void HttpSender::retryOne(RequestData req) {
  SendResult outcome = attempt(req);
  if (outcome || !outcome.error().retryable()) {
    deliverResult(req, std::move(outcome));
    return;
  }
  if (req.Tries < retryConfig_->MaxRetries) {
    ++req.Tries;
    logMsg(3, "[HTTP retry] Retry failed on try %d - requeueing request", req.Tries + 1);
    // Kept to answer the caller when the request cannot go back in.
    auto resultOut = req.ResultOut;
    if (auto stored = requestQueue_->enqueueRequest(std::move(req)); !stored) {
      logMsg(3, "[HTTP retry] Failed to store request in buffer for later retries: %s", stored.error());
      if (resultOut) resultOut->set_value(Unexpected(SendError(stored.error())));
    }
    return;
  }
  logMsg(3, "[HTTP retry] Dropping request after failing max amount of retries.");
  add(debugInfo.RetryDroppedAfterMaxRetries);
  deliverResult(req, Unexpected(SendError(Error(std::string(kMaxRetriesError)))));
}

}  // namespace gl
