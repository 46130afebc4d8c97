// FakeBackend: an ingestion backend for tests and tools.
//
// It listens on a free loopback port (HTTPS with a fresh self-signed
// certificate, or plain HTTP), records every request and answers with
// configurable replies. Give the sender url() as its backend address and
// certFile() as its "server-cert":
//
//   gl::testing::FakeBackend backend;
//   backend.setReply({.status = 200, .body = R"({"ok":true})"});
//   ... run the daemon or a sender against backend.url() ...
//   backend.waitForRequests(1, 5s);
//   auto req = backend.requests()[0];
//   req.path; req.header("User-Agent"); req.part("metadata")->content;
//   req.part(apiKey)->decoded;   // Base64 -> gzip -> the JSON text
//
// A failed start (port in use) leaves port() at -1.
// Replies are chosen in this order: one-shot replies (pushReply, used once
// each, in order), the reply set for the request's path, the default reply.
// All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "payload_decoder.h"

namespace httplib {
class Server;
}

namespace gl::testing {

// The request records and their decoding live with the payload decoder,
// the one reader of what the daemon sends.
using MultipartField = payload::Part;
using RecordedRequest = payload::Request;
using payload::decodeBase64;
using payload::decodeBase64Gzip;
using payload::gunzip;

struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

struct FakeBackendOptions {
  bool tls = true;
  int port = 0;  // 0: any free port
  // Names the certificate is valid for; empty: a certificate without any.
  std::vector<std::string> certNames = {"localhost", "127.0.0.1"};
  // Whether requests() keeps every request; a long-running tool that only
  // observes them turns this off so that memory stays flat.
  bool keepRequests = true;
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "https://127.0.0.1:<port>" (or "http://..." without TLS).
  std::string url() const;
  int port() const { return port_; }
  // The PEM file of the server's certificate (empty without TLS).
  const std::string& certFile() const { return certFile_; }

  void setReply(Reply reply);
  void setReply(const std::string& path, Reply reply);
  void pushReply(Reply reply);

  // Called (on a server thread) with every request once it is recorded.
  void setObserver(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string certFile_;
};

// A new private directory under $TMPDIR (or /tmp), removed by the caller.
std::string makeTempDir(std::string_view prefix);

}  // namespace gl::testing
