// gloamery-local-backend: runs the fake ingestion backend on the loopback
// interface and prints every request it receives, with multipart fields
// decoded (Base64 -> gzip -> JSON), until SIGINT or SIGTERM. Its web
// console shows the same requests, decoded, in a browser.
//
//   gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]
//                          [--summary] [--requests-log FILE]
//                          [--console-port N] [--console-address A] [--console-keep N] [--no-console]
//
// Start the daemon with the printed address and "--server-cert=<file>".
// --reply gives the body answered to every request (a configuration
// answer, for instance); the default is {}. --summary prints a short
// account of every measurements submission, and a line per trace upload,
// instead of the requests themselves, which then go to the --requests-log
// file when one is given.
// The console listens on 127.0.0.1 (any free port unless --console-port
// says one); another --console-address makes it reachable from elsewhere
// and is warned about, since it shows everything the daemon sent.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "console_server.h"
#include "console_store.h"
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
  bool Console = true;
  int ConsolePort = 0;
  std::string ConsoleAddress = "127.0.0.1";
  size_t ConsoleKeep = 5000;
};

constexpr const char* kUsage =
    "usage: gloamery-local-backend [--port N] [--plain] [--status N] [--reply FILE] [--max-chars N]\n"
    "                              [--summary] [--requests-log FILE]\n"
    "                              [--console-port N] [--console-address A] [--console-keep N] [--no-console]\n"
    "  --port N             the backend's port on 127.0.0.1 (default: any free port)\n"
    "  --plain              plain HTTP instead of HTTPS with a fresh self-signed certificate\n"
    "  --status N           the status of every answer (default 200)\n"
    "  --reply FILE         the body of every answer (default {})\n"
    "  --max-chars N        how much of each field to print (default 2000)\n"
    "  --summary            print an account of every interval instead of every request\n"
    "  --requests-log FILE  with --summary, every request in full into FILE\n"
    "  --console-port N     the web console's port (default: any free port)\n"
    "  --console-address A  the console's address (default 127.0.0.1; others are reachable from elsewhere)\n"
    "  --console-keep N     requests the console keeps, the oldest dropped first (default 5000)\n"
    "  --no-console         no web console\n";

[[noreturn]] void usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  std::exit(status);
}

// A whole number in [min, max], or the usage and status 2.
long long wholeNumber(const std::string& option, const std::string& text, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < min || n > max) {
    std::fprintf(stderr, "gloamery-local-backend: %s needs a whole number from %lld to %lld, not '%s'\n",
                 option.c_str(), min, max, text.c_str());
    usage(2);
  }
  return n;
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(0);
    } else if (arg == "--port") {
      a.Port = static_cast<int>(wholeNumber(arg, value(), 0, 65535));
    } else if (arg == "--plain") {
      a.Plain = true;
    } else if (arg == "--status") {
      a.StatusCode = static_cast<int>(wholeNumber(arg, value(), 100, 599));
    } else if (arg == "--reply") {
      a.ReplyFile = value();
    } else if (arg == "--max-chars") {
      a.MaxChars = static_cast<size_t>(wholeNumber(arg, value(), 0, 1LL << 40));
    } else if (arg == "--summary") {
      a.Summary = true;
    } else if (arg == "--requests-log") {
      a.RequestsLog = value();
    } else if (arg == "--console-port") {
      a.ConsolePort = static_cast<int>(wholeNumber(arg, value(), 0, 65535));
    } else if (arg == "--console-address") {
      a.ConsoleAddress = value();
    } else if (arg == "--console-keep") {
      a.ConsoleKeep = static_cast<size_t>(wholeNumber(arg, value(), 1, 1000000));
    } else if (arg == "--no-console") {
      a.Console = false;
    } else {
      std::fprintf(stderr, "gloamery-local-backend: unknown option %s\n", arg.c_str());
      usage(2);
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
  // The console keeps its own bounded list; the backend keeps nothing.
  gl::console::ConsoleStore store({.MaxRequests = args.ConsoleKeep});
  gl::testing::FakeBackend backend({.tls = !args.Plain, .port = args.Port, .keepRequests = false});
  if (backend.port() <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", args.Port);
    return 1;
  }
  backend.setReply({.status = args.StatusCode, .body = body});
  // Outlives the backend, whose server threads call the observer.
  static std::mutex mu;
  static int intervals = 0;
  static int64_t tracesUploaded = 0;
  std::unique_ptr<gl::console::ConsoleServer> console;
  if (args.Console) {
    console = std::make_unique<gl::console::ConsoleServer>(
        store, gl::console::ServerOptions{args.ConsoleAddress, args.ConsolePort, backend.url()});
    if (console->port() <= 0) {
      std::fprintf(stderr, "cannot listen on %s:%d for the console\n", args.ConsoleAddress.c_str(),
                   args.ConsolePort);
      return 1;
    }
    if (!gl::console::isLoopback(args.ConsoleAddress)) {
      std::fprintf(stderr,
                   "warning: the console listens on %s, reachable from other hosts: it shows everything the "
                   "daemon sent (API keys, host facts, anonymized SQL and URLs) to anyone who can reach it\n",
                   args.ConsoleAddress.c_str());
    }
  }
  backend.setObserver([&args, &store, requestsLog](const RecordedRequest& req) {
    if (args.Console) store.add(req, static_cast<int64_t>(std::time(nullptr)));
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

  if (console) std::printf("console: %s\n", console->url().c_str());
  std::printf("listening on %s\n", backend.url().c_str());
  if (!args.Plain) std::printf("server certificate: %s\n", backend.certFile().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
