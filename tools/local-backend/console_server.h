// The console's web server: plain HTTP, GET only, on 127.0.0.1 unless an
// address is given explicitly. It answers from the store through
// renderPage with headers that keep the browser from running anything but
// the console's own script (Content-Security-Policy) and refuses requests
// whose Host header names another site, so that a web page elsewhere
// cannot read the console through a rebound name while it listens on
// loopback.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "console_pages.h"
#include "console_store.h"

namespace httplib {
class Server;
}

namespace gl::console {

struct ServerOptions {
  std::string Address = "127.0.0.1";
  int Port = 0;  // 0: any free port
  std::string BackendUrl;  // shown in the footer
};

// Whether the address is on this host only (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& address);

// Whether a request with this Host header may be answered by a console
// listening on `address`:`port`: any Host when the address is not loopback,
// else only loopback names with the right port.
bool hostAllowed(const std::string& host, const std::string& address, int port);

class ConsoleServer {
 public:
  ConsoleServer(const ConsoleStore& store, ServerOptions options);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // -1 when it could not listen.
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" ("[...]" around an IPv6 address).
  std::string url() const;

 private:
  const ConsoleStore& store_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace gl::console
