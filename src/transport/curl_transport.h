// HttpTransport: the libcurl side of the sender. One per process.
//
// post() -> fresh easy handle -> shared connection cache, DNS cache and TLS
// sessions (one CURLSH with lock callbacks, so concurrent posts reuse
// kept-alive connections) -> TLS with the system roots plus the extra PEM
// roots -> the configured proxy, or none: proxy settings in the environment
// are never used -> the answer or the failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "transport/headers.h"
#include "transport/url_parts.h"
#include "util/error.h"

namespace gl {

struct TransportSettings {
  bool Insecure = false;           // no peer or host name verification
  std::string ServerCertFile;      // extra PEM roots; empty: system roots only
  std::string Proxy;               // empty: direct connections
};

// What one POST produced. `failure` is empty when the exchange completed.
// `answered` is set once a status line arrived, even if the body then broke.
struct TransportReply {
  bool Answered = false;
  long StatusCode = 0;
  std::string ContentType;
  std::string Body;
  std::string Failure;
  bool TimedOut = false;
  bool CertNameMismatch = false;
};

class HttpTransport {
 public:
  // Errors: the certificate file cannot be read; the proxy cannot be parsed
  // (the text names the proxy with its password masked).
  static Result<std::unique_ptr<HttpTransport>> create(const TransportSettings& settings, Logger& logger);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // `deadline` above 0 replaces the transport's own for this post.
  TransportReply post(const std::string& url, const std::vector<HeaderField>& headers, std::string_view body,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // A deadline for each post (0: none).
  void setTimeout(std::chrono::milliseconds t);

  struct State;  // the share handle, its locks and the TLS and proxy settings

 private:
  explicit HttpTransport(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace gl
