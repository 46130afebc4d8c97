// Send -> (dry run: log, refuse) -> the retry buffer (retry.cpp) or one attempt.
// One attempt -> frame the headers -> HttpTransport::post -> classify:
// no answer, 5xx and 4xx are counted and logged here, so every caller
// (submissions, uploads, claims, crash reports, retries) gets the same
// accounting; an answer below 400 clears the run of failures.
#include "transport/http_sender.h"

#include <curl/curl.h>

#include "base/vendor.h"
#include "transport/curl_transport.h"
#include "transport/headers.h"
#include "transport/redact.h"
#include "transport/request_queue.h"
#include "transport/url_parts.h"
#include "util/json_writer.h"
#include "util/uuid.h"
#include "util/text.h"

namespace gl {

// Turns a payload and a path into one POST and sorts the outcome into a response body or a
// SendError, whose held alternative decides whether another attempt is worthwhile. create() puts
// the transport in place before the retry buffer starts. send() goes through the retry buffer when
// there is one; otherwise it stamps a RequestData and calls attempt(), as sendOnce() does.
// attempt() ends in one of the two classify methods or in a plain error. Threads share the
// transport and the atomic failure counters, and this code takes no lock around them.
HttpSender* sender = nullptr;

namespace {

// The member pointer names the counter once, so both totals advance in the same field. Relaxed
// order is enough because nothing else is published through these counts; a reader may briefly see
// one total ahead of the other.
void bump(std::atomic<uint32_t> BackendErrors::*counter, BackendErrors& total, BackendErrors& recent) {
  (total.*counter).fetch_add(1, std::memory_order_relaxed);
  (recent.*counter).fetch_add(1, std::memory_order_relaxed);
}

// The request URL as libcurl would parse it; a text that is no URL means
// the request cannot be built.
Status checkRequestUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(sprintf("parse %q: %s", url, curl_url_strerror(rc)));
  return {};
}

}  // namespace

std::string HttpError::text() const { return sprintf("HTTP Error Status Code %d at path %s", StatusCode, Path); }

std::string SendError::text() const {
  if (auto* h = httpError()) return h->text();
  if (auto* r = requestError()) return r->text();
  // With the other two alternatives ruled out, the variant must hold the plain Error, so this get
  // cannot throw.
  return std::get<Error>(v_).Message;
}

void formatValue(std::string& out, const SendError& e, bool) { out += e.text(); }

RequestData RequestData::create(std::string payload, std::string path, HttpHeaders headers,
                           std::shared_ptr<std::promise<SendResult>> resultOut, TimeSource& clock) {
  RequestData req;
  req.Id = newUuid();
  // Must come from the same clock that attempt() subtracts it from. Retries keep this value, so
  // the delay they report covers the whole wait and not just the last interval.
  req.CreatedAt = clock.monotonic();
  req.Path = std::move(path);
  req.Payload = std::move(payload);
  req.Headers = std::move(headers);
  req.ResultOut = std::move(resultOut);
  return req;
}

std::string defaultUserAgent(std::string_view version) {
  return sprintf("%s Profiler Daemon (cpp) %s", vendor::kProductName, version);
}

// Leaves transport_ empty, so the object cannot send until create() has filled it in. The logger
// and an injected clock are held by reference and must outlive the sender.
HttpSender::HttpSender(const SenderSettings& s, Logger& logger)
    : baseAddr_(s.BaseAddr),
      userAgent_(s.UserAgent),
      debug_(s.Debug),
      dryRun_(s.DryRun),
      logger_(logger),
      retryMechanism_(s.RetryMechanism),
      clock_(s.Clock ? *s.Clock : systemClock()) {}

// Has to run before the members go: retry cycles use the transport and the queue, and destroying a
// std::thread that is still joinable ends the process.
HttpSender::~HttpSender() { stopRetryBuffer(); }

void HttpSender::setAttemptTimeout(std::chrono::milliseconds timeout) { transport_->setTimeout(timeout); }

Result<std::unique_ptr<HttpSender>> HttpSender::create(const SenderSettings& settings, Logger& logger) {
  auto transport = HttpTransport::create(
      TransportSettings{.Insecure = settings.Insecure, .ServerCertFile = settings.ServerCertFile,
                        .Proxy = settings.Proxy},
      logger);
  if (!transport) return Unexpected(transport.error());
  std::unique_ptr<HttpSender> s(new HttpSender(settings, logger));
  // Must precede startRetryBuffer(), whose timer thread may call attempt() and so use the
  // transport.
  s->transport_ = std::move(*transport);

  if (settings.RetryMechanism == HttpRetryBuffered) {
    auto host = parseBackendHost(settings.BaseAddr);
    if (!host) return fail("Invalid profiler url given: " + settings.BaseAddr);
    s->proxyMode_ = isGloameryProxySetup(host->HostWithPort, host->Port);
    if (s->proxyMode_) logMsg(3, "Proxy mode detected");
    HttpRetryConfig config = s->proxyMode_ ? HttpRetryConfig::proxy() : HttpRetryConfig::direct();
    // Replaces the retry settings only; proxyMode_ keeps the value decided from the address.
    if (settings.RetryConfig) config = *settings.RetryConfig;
    logMsg(3, "HTTP retry config: %+v", config);
    s->startRetryBuffer(config, settings.StartRetryTimer);
  }
  return s;
}

SendResult HttpSender::send(std::string payload, std::string_view path, const HttpHeaders& headers) {
  if (dryRun_) {
    if (debug_) logDryRun(payload, headers);
    // A plain Error is not retryable, so a refused dry-run request is never queued.
    return Unexpected(SendError(Error("Running in dry mode")));
  }
  if (requestQueue_) return trySendOrQueueForRetry(std::move(payload), std::string(path), headers);
  RequestData req = RequestData::create(std::move(payload), std::string(path), headers, nullptr, clock_);
  return attempt(req);
}

SendResult HttpSender::sendOnce(std::string payload, std::string_view path, const HttpHeaders& headers,
                                 std::chrono::milliseconds deadline) {
  if (dryRun_) {
    if (debug_) logDryRun(payload, headers);
    return Unexpected(SendError(Error("Running in dry mode")));
  }
  // Skips the retry buffer even when one exists. A deadline of 0 or less does not mean "at once":
  // post() then falls back to the transport's own timeout.
  RequestData req = RequestData::create(std::move(payload), std::string(path), headers, nullptr, clock_);
  return attempt(req, deadline);
}

void HttpSender::logDryRun(std::string_view payload, const HttpHeaders& headers) {
  logger_.write(redactApiKeys(payload, headers));
}

SendResult HttpSender::attempt(const RequestData& req, std::chrono::milliseconds deadline) {
  std::string url = baseAddr_ + req.Path;
  // A URL or header that cannot be built returns a plain Error before any traffic, so it touches
  // no failure counter and is not retried.
  if (auto st = checkRequestUrl(url); !st) return Unexpected(SendError(st.error()));
  double delay = std::chrono::duration<double>(clock_.monotonic() - req.CreatedAt).count();
  // The clamp matters because frameHeaders() rounds down: an age of -0.5 would be sent as "-1". A
  // request built at 100 s and attempted at 160.7 s reports "60".
  auto headers = frameHeaders(userAgent_, req.Headers, delay < 0 ? 0 : delay);
  if (!headers) return Unexpected(SendError(headers.error()));

  TransportReply reply = transport_->post(url, *headers, req.Payload, deadline);
  if (!reply.Answered) return classifyTransportFailure(req, reply.Failure, reply.TimedOut, reply.CertNameMismatch);
  // For a status of 400 or above a broken body changes nothing: the status alone classifies the
  // answer, and whatever part of the body arrived is logged.
  if (!reply.Failure.empty() && reply.StatusCode < 400) {
    // The answer arrived but its body broke off: the backend is up.
    BackendFails.store(0, std::memory_order_relaxed);
    return Unexpected(SendError(Error("reading response body: " + reply.Failure)));
  }
  return classifyAnswer(req, reply.StatusCode, reply.ContentType, std::move(reply.Body));
}

SendResult HttpSender::classifyTransportFailure(const RequestData&, const std::string& failure, bool timedOut,
                                                 bool certNameMismatch) {
  // Counted per attempt, so a request that times out three times adds three to Timeouts.
  bump(timedOut ? &BackendErrors::Timeouts : &BackendErrors::ConnectionErrors, TotalBackendErrors, RecentBackendErrors);
  BackendFails.fetch_add(1, std::memory_order_relaxed);
  logMsg(0, "HTTP-Error: %s", text::cutForLog(failure, text::kLogTextLimit));
  if (certNameMismatch) logMsg(0, "See %s", vendor::kTroubleshootingUrl);
  // The caller gets the full failure text; only the log line is shortened.
  return Unexpected(SendError(RequestError{Error(failure)}));
}

SendResult HttpSender::classifyAnswer(const RequestData& req, long status, const std::string& contentType,
                                       std::string body) {
  // Redirects count as success too: libcurl does not follow them by default, so a 302 returns its
  // own body here.
  if (status < 400) {
    BackendFails.store(0, std::memory_order_relaxed);
    return body;
  }
  // Client errors lengthen the run as well: eleven 4xx answers in a row make backendDown() true.
  BackendFails.fetch_add(1, std::memory_order_relaxed);
  if (status < 500) {
    bump(&BackendErrors::ClientErrors, TotalBackendErrors, RecentBackendErrors);
    if (debug_ || contentType == "application/json") {
      // A JSON answer explains itself: it gets a line of its own.
      logLine("%s", text::cutForLog(body, text::kLogTextLimit));
      // The body already has its own line, so the summary line below ends with an empty text
      // instead of repeating it.
      body.clear();
    }
    logMsg(0, "HTTP-Error [%d] calling '%s': %s", status, req.Path, text::cutForLog(body, text::kLogTextLimit));
    return Unexpected(SendError(HttpError{static_cast<int>(status), req.Path}));
  }
  bump(&BackendErrors::ServerErrors, TotalBackendErrors, RecentBackendErrors);
  logMsg(0, "HTTP-Error [%d] calling '%s': %s", status, req.Path, text::cutForLog(body, text::kLogTextLimit));
  // RequestError makes this retryable, unlike the HttpError above: 499 is final, 500 may be tried
  // again.
  return Unexpected(SendError(RequestError{Error(sprintf("HTTP Server Error Status Code %d at path %s", status, req.Path))}));
}

}  // namespace gl
