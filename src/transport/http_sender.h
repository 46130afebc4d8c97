// HttpSender: the daemon's one road to the ingestion backend.
//
// Start-up builds exactly one sender (HttpSender::create) and every request that
// leaves the daemon goes through Send: an HTTPS POST to baseAddr + path with
// "User-Agent", the caller's headers and "Gloamery-Request-Delay", over one
// shared pool of kept-alive connections. Send is safe to call from any
// number of threads at once.
//
// Failures are classified and counted in TotalBackendErrors (since start) and
// RecentBackendErrors (since the monitor's last reset):
//   transport failure  -> Timeouts or ConnectionErrors, a RequestError
//   status 500 and up  -> ServerErrors, a RequestError (retryable)
//   status 400..499    -> ClientErrors, an HttpError (never retried)
// BackendFails counts failed attempts in a row; any answer below 400 clears
// it. backendDown() is true after more than 10 failures in a row.
//
// With HttpRetryBuffered a retryable failure does not reach the caller at
// once: the request waits in the retry buffer (RequestQueue, bounded in
// bytes) and a timer thread retries it every RetryIntervalSeconds, while the
// caller of send() waits for the one final result (see retry.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/backend_errors.h"
#include "base/clock.h"
#include "base/log.h"
#include "util/error.h"

namespace gl {

namespace json {
class Writer;
}


enum HttpRetryMechanism : uint8_t {
  HttpRetryNone = 0,      // a failed request is reported to the caller at once
  HttpRetryBuffered = 1,  // retryable failures wait in the retry buffer
};

// Caller headers, by name. Names are sent in canonical form.
using HttpHeaders = std::map<std::string, std::string>;

// The backend answered 400..499. Not retryable.
struct HttpError {
  int StatusCode = 0;
  std::string Path;
  // "HTTP Error Status Code %d at path %s"
  std::string text() const;
};

// A retryable failure: no answer at all, or an answer of 500 or above.
struct RequestError {
  Error OriginalError;
  const std::string& text() const { return OriginalError.Message; }
};

// What a failed Send gives back: a plain error (dry run, a request that
// cannot be built, a body that cannot be read), an HttpError or a
// RequestError. Prints its text with %s and %v.
class SendError {
 public:
  SendError(Error e) : v_(std::move(e)) {}
  SendError(HttpError e) : v_(std::move(e)) {}
  SendError(RequestError e) : v_(std::move(e)) {}

  std::string text() const;
  const HttpError* httpError() const { return std::get_if<HttpError>(&v_); }
  const RequestError* requestError() const { return std::get_if<RequestError>(&v_); }
  // Only a RequestError is worth another attempt.
  bool retryable() const { return requestError() != nullptr; }
  // The plain error value with the same text.
  Error toError() const { return Error(text()); }

 private:
  std::variant<Error, HttpError, RequestError> v_;
};

void formatValue(std::string& out, const SendError& e, bool withNames);

// The response body, or why there is none. Also the final outcome that the
// retry buffer hands to a caller waiting on it.
using SendResult = Expected<std::string, SendError>;
// Success, or why a request failed.
using SendStatus = Expected<void, SendError>;

// One outgoing request, as the retry buffer keeps it.
struct RequestData {
  std::string Id;  // random version-4 UUID, text form
  std::chrono::steady_clock::time_point CreatedAt;  // first built; never changed
  std::string Path;
  std::string Payload;
  HttpHeaders Headers;
  uint32_t Tries = 0;  // failed attempts so far (the retry buffer counts)
  // Where the retry buffer delivers the final result; null with HttpRetryNone.
  std::shared_ptr<std::promise<SendResult>> ResultOut;

  // A request with a fresh Id, not yet tried; CreatedAt is taken from
  // `clock` (the sender's retry clock).
  static RequestData create(std::string payload, std::string path, HttpHeaders headers,
                            std::shared_ptr<std::promise<SendResult>> resultOut, TimeSource& clock = systemClock());
};

// Settings of the retry buffer, fixed when the sender is built.
struct HttpRetryConfig {
  int64_t BufferCapacityMB = 50;                  // MiB
  int64_t RetryCyclePayloadLimitBytes = 5242880;  // payload bytes taken out per cycle
  uint32_t MaxRetries = 5;                        // retries after the first attempt
  uint32_t RetryIntervalSeconds = 60;             // between retry cycles
  uint32_t RequestTtlSeconds = 600;               // age limit, from the first attempt

  // Talking to the vendor's ingest hosts directly: 5 retries a minute apart,
  // requests kept up to 10 minutes.
  static HttpRetryConfig direct();
  // Through a proxy: 3 retries 10 seconds apart, requests kept 30 seconds.
  static HttpRetryConfig proxy();
};

// %+v: "&{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 ...}".
void formatValue(std::string& out, const HttpRetryConfig& c, bool withNames);

class RequestQueue;

struct SenderSettings {
  std::string BaseAddr;        // scheme, host and optional port
  std::string UserAgent;
  std::string Proxy;           // empty: direct connections
  std::string ServerCertFile;  // extra PEM roots, added to the system's
  bool DryRun = false;
  bool Debug = false;
  bool Insecure = false;       // no certificate verification
  HttpRetryMechanism RetryMechanism = HttpRetryNone;
  // Clock of request ages and "Gloamery-Request-Delay"; null: the system
  // clock. Tests inject one so that retries need no waiting.
  TimeSource* Clock = nullptr;
  // Replaces the retry settings chosen by the proxy-mode decision (tests).
  std::optional<HttpRetryConfig> RetryConfig;
  // Without the timer thread, retry cycles run only when
  // retryPreviousRequests() is called (tests).
  bool StartRetryTimer = true;
};

class HttpTransport;  // libcurl state: shared connection cache, TLS roots, proxy

class HttpSender {
 public:
  // Builds the sender. Errors: the server certificate file cannot be read,
  // "Invalid proxy url given: <proxy, password masked>", and with
  // HttpRetryBuffered "Invalid profiler url given: <address>". Start-up logs
  // the error and exits with status 1.
  static Result<std::unique_ptr<HttpSender>> create(const SenderSettings& settings, Logger& logger);

  ~HttpSender();
  HttpSender(const HttpSender&) = delete;
  HttpSender& operator=(const HttpSender&) = delete;

  // Sends payload to baseAddr + path. With HttpRetryBuffered retryable
  // failures are retried from the retry buffer before this returns.
  SendResult send(std::string payload, std::string_view path, const HttpHeaders& headers);

  // One attempt only, never buffered, given up after `deadline`: for the
  // crash report, which must not keep an ending process waiting. Dry run
  // refuses it like send().
  SendResult sendOnce(std::string payload, std::string_view path, const HttpHeaders& headers,
                       std::chrono::milliseconds deadline);

  // One attempt of a request: framing, classification, counting, logging.
  // Used by Send and by the retry buffer.
  SendResult attempt(const RequestData& req, std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // HttpRetryBuffered: the first attempt, then, for a retryable failure,
  // the wait in the retry buffer for the final result.
  SendResult trySendOrQueueForRetry(std::string payload, std::string path, HttpHeaders headers);
  // One retry cycle: takes up to RetryCyclePayloadLimitBytes of young
  // enough requests out of the buffer and attempts them one after another.
  // The timer thread starts one every RetryIntervalSeconds.
  void retryPreviousRequests();

  bool backendDown() const { return BackendFails.load(std::memory_order_relaxed) > 10; }
  bool hasRecentBackendErrors() const { return RecentBackendErrors.total() > 0; }
  void resetRecentErrors() { RecentBackendErrors.reset(); }

  HttpRetryMechanism retryMechanism() const { return retryMechanism_; }
  // True when the backend address is not one of the vendor's ingest hosts
  // reached directly (decided at construction with HttpRetryBuffered).
  bool proxyMode() const { return proxyMode_; }
  // Dry run: every send is refused with "Running in dry mode" (and logged
  // in full with debug), nothing leaves the host.
  bool dryRun() const { return dryRun_; }
  const std::string& baseAddr() const { return baseAddr_; }
  const std::string& userAgent() const { return userAgent_; }
  // The retry settings and buffer; null with HttpRetryNone.
  const HttpRetryConfig* retryConfig() const { return retryConfig_.get(); }
  RequestQueue* requestQueue() const { return requestQueue_.get(); }

  // A deadline for every attempt; none by default (the operating system's
  // limits and a stall guard apply). For tests and tools.
  void setAttemptTimeout(std::chrono::milliseconds timeout);

  BackendErrors TotalBackendErrors;   // since start; never reset
  BackendErrors RecentBackendErrors;  // since the monitor's last reset
  std::atomic<uint32_t> BackendFails{0};

 private:
  HttpSender(const SenderSettings& s, Logger& logger);

  SendResult classifyTransportFailure(const RequestData& req, const std::string& failure, bool timedOut,
                                       bool certNameMismatch);
  SendResult classifyAnswer(const RequestData& req, long status, const std::string& contentType,
                             std::string body);
  void logDryRun(std::string_view payload, const HttpHeaders& headers);
  void startRetryBuffer(const HttpRetryConfig& config, bool startTimer);
  // Stops the timer, waits for running cycles and answers what is left.
  void stopRetryBuffer();
  void retryOne(RequestData req);
  void runRetryTimer();

  std::string baseAddr_;
  std::string userAgent_;
  bool debug_;
  bool dryRun_;
  Logger& logger_;
  HttpRetryMechanism retryMechanism_;
  TimeSource& clock_;
  bool proxyMode_ = false;
  std::unique_ptr<HttpTransport> transport_;

  // HttpRetryBuffered only.
  std::unique_ptr<HttpRetryConfig> retryConfig_;
  std::unique_ptr<RequestQueue> requestQueue_;
  std::thread retryTimer_;
  // Stops the timer and lets the destructor wait for running cycles.
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  bool stopping_ = false;
  int runningCycles_ = 0;
};

// The process's one sender, set by start-up before any other thread exists
// and kept until the process ends.
extern HttpSender* sender;

// "Gloamery Profiler Daemon (cpp) <version>".
std::string defaultUserAgent(std::string_view version);

// Proxy mode for the retry settings: the host (with port, as written) is
// shorter than 16 characters or lacks the vendor's ingest host prefix, or
// the port is "8137".
bool isGloameryProxySetup(std::string_view hostWithPort, std::string_view port);

// A header name in canonical form ("content-type" -> "Content-Type"); names
// with characters outside the HTTP token set are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The proxy address with the password of its user information replaced by
// "xxxxx"; works on texts that are not valid URLs as well.
std::string maskProxyPassword(std::string_view proxy);

}  // namespace gl
