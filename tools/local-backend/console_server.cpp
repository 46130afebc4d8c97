// GET -> Host check -> renderPage(store.view()) -> headers -> answer, on
// cpp-httplib's pool threads. Every answer carries the same protective
// headers; nothing is cached, since every page shows live data.
#include "console_server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <ctime>

namespace gl::console {
namespace {

// Only the console's own files: no inline script or style, no frames, no
// forms; charts are inline SVG with presentation attributes.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The cast is needed because std::tolower is undefined for negative char values, and bytes above
// 0x7F are negative where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address == "[::1]" || lower(address) == "localhost";
}

bool hostAllowed(const std::string& host, const std::string& address, int port) {
  if (!isLoopback(address)) return true;
  std::string h = lower(host);
  std::string suffix = ":" + std::to_string(port);
  // The port must be spelled out and match: for port 8000, "localhost:8000" goes on as
  // "localhost", while a bare "localhost" is refused.
  if (!h.ends_with(suffix)) return false;
  std::string name = h.substr(0, h.size() - suffix.size());
  return name == "localhost" || name == "[::1]" || name == lower(address) ||
         (name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string::npos);
}

ConsoleServer::ConsoleServer(const ConsoleStore& store, ServerOptions options)
    : store_(store), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  // Browsers send small GET requests; nothing bigger is read.
  server_->set_payload_max_length(64 * 1024);
  server_->set_read_timeout(10, 0);
  server_->set_default_headers({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});
  // The handler reads port_ when a request arrives, so it can be registered before the bind. The
  // Host check comes ahead of rendering, so a refused request gets nothing from the store.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"), options_.Address, port_)) {
      res.status = 421;
      res.set_content("this console answers only to its loopback address\n", "text/plain; charset=utf-8");
      return;
    }
    PageContext context{options_.BackendUrl, static_cast<int64_t>(std::time(nullptr))};
    std::string interval = req.has_param("interval") ? req.get_param_value("interval") : std::string();
    Page page = renderPage(store_.view(), req.path, interval, context);
    res.status = page.Status;
    if (!page.Filename.empty()) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + page.Filename + "\"");
    }
    res.set_content(std::move(page.Body), page.ContentType.c_str());
  });
  if (options_.Port > 0) {
    port_ = server_->bind_to_port(options_.Address, options_.Port) ? options_.Port : -1;
  } else {
    port_ = server_->bind_to_any_port(options_.Address);
  }
  // Either kind of failed bind ends with port_ at -1 and no thread started; callers learn of it
  // through port().
  if (port_ <= 0) {
    port_ = -1;
    return;
  }
  // Started only once port_ has its final value, because pool threads read it without a lock. The
  // wait below keeps the constructor from returning before the server runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ConsoleServer::~ConsoleServer() {
  // Stopping makes listen_after_bind return, so the join can finish before the members the handler
  // uses are destroyed. After a failed bind there is no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ConsoleServer::url() const {
  bool v6 = options_.Address.find(':') != std::string::npos && !options_.Address.starts_with("[");
  std::string host = v6 ? "[" + options_.Address + "]" : options_.Address;
  // The wildcard address is one to listen on, not to visit, so the link names loopback instead.
  if (host == "0.0.0.0") host = "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace gl::console
