// gloamery-local-backend: runs the fake ingestion backend on the loopback
// interface and prints every request it receives, with multipart fields
// decoded (Base64 -> gzip -> JSON), until SIGINT or SIGTERM.
//
//   gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]
//
// Start the daemon with the printed address and "--server-cert=<file>".
// --reply gives the body answered to every request (a configuration
// answer, for instance); the default is {}.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_backend.h"

namespace {

using gl::testing::RecordedRequest;

struct Args {
  int port = 0;
  bool plain = false;
  int status = 200;
  std::string replyFile;
  size_t maxChars = 2000;
};

void usage() {
  std::fprintf(stderr,
               "usage: gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]\n");
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--port") {
      a.port = std::atoi(value().c_str());
    } else if (arg == "--plain") {
      a.plain = true;
    } else if (arg == "--status") {
      a.status = std::atoi(value().c_str());
    } else if (arg == "--reply") {
      a.replyFile = value();
    } else if (arg == "--max-chars") {
      a.maxChars = static_cast<size_t>(std::atol(value().c_str()));
    } else {
      usage();
    }
  }
  return a;
}

std::string clip(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max) + "... (" + std::to_string(s.size()) + " bytes)";
}

void print(const RecordedRequest& req, size_t maxChars) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::printf("%s %s (%zu bytes)\n", req.method.c_str(), req.path.c_str(), req.body.size());
  for (const auto& [name, value] : req.headers) std::printf("  %s: %s\n", name.c_str(), value.c_str());
  for (const auto& part : req.parts) {
    const std::string& shown = part.decoded ? *part.decoded : part.content;
    std::printf("  [%s]%s %s\n", part.name.c_str(), part.decoded ? " (decoded)" : "", clip(shown, maxChars).c_str());
  }
  if (req.decodedBody) {
    std::printf("  (decoded body) %s\n", clip(*req.decodedBody, maxChars).c_str());
  } else if (req.parts.empty() && !req.body.empty()) {
    std::printf("  %s\n", clip(req.body, maxChars).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  std::string body = "{}";
  if (!args.replyFile.empty()) {
    std::ifstream in(args.replyFile);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args.replyFile.c_str());
      return 1;
    }
    std::stringstream s;
    s << in.rdbuf();
    body = s.str();
  }

  // Block the signals before any server thread exists, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gl::testing::FakeBackend backend({.tls = !args.plain, .port = args.port});
  if (backend.port() <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", args.port);
    return 1;
  }
  backend.setReply({.status = args.status, .body = body});
  size_t maxChars = args.maxChars;
  backend.setObserver([maxChars](const RecordedRequest& req) { print(req, maxChars); });

  std::printf("listening on %s\n", backend.url().c_str());
  if (!args.plain) std::printf("server certificate: %s\n", backend.certFile().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
