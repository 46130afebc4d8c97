// gloamery-local-backend: runs the fake ingestion backend on the loopback
// interface and prints every request it receives, with multipart fields
// decoded (Base64 -> gzip -> JSON), until SIGINT or SIGTERM.
//
//   gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]
//                          [--summary] [--requests-log FILE]
//
// Start the daemon with the printed address and "--server-cert=<file>".
// --reply gives the body answered to every request (a configuration
// answer, for instance); the default is {}. --summary prints a short
// account of every measurements submission, and a line per trace upload,
// instead of the requests themselves, which then go to the --requests-log
// file when one is given.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_backend.h"
#include "interval_summary.h"

namespace {

using gl::testing::RecordedRequest;

struct Args {
  int Port = 0;
  bool Plain = false;
  int StatusCode = 200;
  std::string ReplyFile;
  size_t MaxChars = 2000;
  bool Summary = false;
  std::string RequestsLog;
};

void usage() {
  std::fprintf(stderr,
               "usage: gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]\n"
               "                              [--summary] [--requests-log FILE]\n");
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
      a.Port = std::atoi(value().c_str());
    } else if (arg == "--plain") {
      a.Plain = true;
    } else if (arg == "--status") {
      a.StatusCode = std::atoi(value().c_str());
    } else if (arg == "--reply") {
      a.ReplyFile = value();
    } else if (arg == "--max-chars") {
      a.MaxChars = static_cast<size_t>(std::atol(value().c_str()));
    } else if (arg == "--summary") {
      a.Summary = true;
    } else if (arg == "--requests-log") {
      a.RequestsLog = value();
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

void print(std::FILE* out, const RecordedRequest& req, size_t maxChars) {
  // A multipart body is kept as its fields, not as bytes: its size is the
  // one the client announced.
  std::string length = req.body.empty() ? req.header("Content-Length") : std::to_string(req.body.size());
  std::fprintf(out, "%s %s (%s bytes)\n", req.method.c_str(), req.path.c_str(), length.empty() ? "0" : length.c_str());
  for (const auto& [name, value] : req.headers) std::fprintf(out, "  %s: %s\n", name.c_str(), value.c_str());
  for (const auto& part : req.parts) {
    const std::string& shown = part.decoded ? *part.decoded : part.content;
    std::fprintf(out, "  [%s]%s %s\n", part.name.c_str(), part.decoded ? " (decoded)" : "",
                 clip(shown, maxChars).c_str());
  }
  if (req.decodedBody) {
    std::fprintf(out, "  (decoded body) %s\n", clip(*req.decodedBody, maxChars).c_str());
  } else if (req.parts.empty() && !req.body.empty()) {
    std::fprintf(out, "  %s\n", clip(req.body, maxChars).c_str());
  }
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  std::string body = "{}";
  if (!args.ReplyFile.empty()) {
    std::ifstream in(args.ReplyFile);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args.ReplyFile.c_str());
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

  std::FILE* requestsLog = nullptr;
  if (!args.RequestsLog.empty() && !(requestsLog = std::fopen(args.RequestsLog.c_str(), "a"))) {
    std::fprintf(stderr, "cannot write %s\n", args.RequestsLog.c_str());
    return 1;
  }
  gl::testing::FakeBackend backend({.tls = !args.Plain, .port = args.Port});
  if (backend.port() <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", args.Port);
    return 1;
  }
  backend.setReply({.status = args.StatusCode, .body = body});
  // Outlives the backend, whose server threads call the observer.
  static std::mutex mu;
  static int intervals = 0;
  static int64_t tracesUploaded = 0;
  backend.setObserver([&args, requestsLog](const RecordedRequest& req) {
    std::lock_guard lock(mu);
    if (!args.Summary) {
      print(stdout, req, args.MaxChars);
      return;
    }
    if (requestsLog) print(requestsLog, req, args.MaxChars);
    if (gl::localbackend::isMeasurementsSubmission(req)) {
      std::fputs(gl::localbackend::summarizeInterval(req, ++intervals).c_str(), stdout);
      std::fflush(stdout);
    } else if (gl::localbackend::isTraceUpload(req)) {
      std::fputs(gl::localbackend::summarizeTraceUpload(req, tracesUploaded).c_str(), stdout);
      std::fflush(stdout);
    }
  });

  std::printf("listening on %s\n", backend.url().c_str());
  if (!args.Plain) std::printf("server certificate: %s\n", backend.certFile().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
