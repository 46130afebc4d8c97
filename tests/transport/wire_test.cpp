// The request as it appears on the wire, captured by a bare socket server:
// header order and spelling are invisible to an HTTP library's server side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sender_fixture.h"
#include "util/text.h"

namespace gl {
namespace {

// Accepts one connection, reads one request (headers and a Content-Length
// body), answers 200 and keeps the raw bytes.
class RawCapture {
 public:
  RawCapture() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawCapture() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return raw_;
  }

 private:
  void serveOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    size_t need = std::string::npos;
    while (raw_.size() < need) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
      size_t end = raw_.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        size_t cl = raw_.find("Content-Length: ");
        size_t length = cl == std::string::npos ? 0 : std::stoul(raw_.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(c, answer, sizeof answer - 1);
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string raw_;
};

TEST_F(SenderTest, HeadersOnTheWire) {
  RawCapture capture;
  auto s = settingsFor(backend);
  s.BaseAddr = capture.url();
  auto sender = makeSender(s);
  auto got = sender->send("payload", "/api/profile/create",
                          {{"content-type", "application/json+gzip"},
                           {"CONTENT-TRANSFER-ENCODING", "base64"},
                           {"x-profiler-key", "key"},
                           {"gloamery-request-delay", "42"}});
  ASSERT_TRUE(got) << got.error().text();
  std::string raw = capture.request();
  auto head = raw.substr(0, raw.find("\r\n\r\n"));
  auto lines = text::split(head, "\r\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /api/profile/create HTTP/1.1");
  // Caller headers follow "User-Agent" in the map's order, canonical; the
  // computed delay replaces the caller's and comes last.
  std::vector<std::string> want = {
      "Host: 127.0.0.1:" + capture.url().substr(capture.url().rfind(':') + 1),
      "User-Agent: Gloamery Profiler Daemon (cpp) 1.9.36",
      "Content-Transfer-Encoding: base64",
      "Content-Type: application/json+gzip",
      "X-Profiler-Key: key",
      "Gloamery-Request-Delay: 0",
      "Content-Length: 7",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
  EXPECT_TRUE(raw.ends_with("\r\n\r\npayload"));
}

}  // namespace
}  // namespace gl
