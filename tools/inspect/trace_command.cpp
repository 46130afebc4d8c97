// gloamery-inspect trace: reads one trace as the PHP extension sends it (the
// "t2" span list, or the whole socket envelope around it), runs it through
// the daemon's span parsing and trace preparation under an application
// configuration, and prints what would leave the host:
//
//   {"profile": <the trace exactly as submitted, or null>,
//    "errors": [<PHP errors and slow queries it yields>],
//    "measurements": [<measurements it yields>],
//    "error": <why the list is no usable trace, or null>}
//
// The configuration is the built-in one of a new application, or the one a
// backend answer gives (--config), completed as the daemon completes it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "appconfig/small_map.h"
#include "base/log.h"
#include "commands.h"
#include "intake/envelope.h"
#include "sampling/prepare_trace.h"
#include "trace/span_codec.h"
#include "trace/span_parser.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace gl::inspect {
namespace {

constexpr const char* kHelp =
    "Usage: gloamery-inspect trace [options] FILE\n"
    "\n"
    "Shows a trace exactly as the daemon would submit it to the backend after\n"
    "anonymizing and compacting it, followed by the errors and measurements it\n"
    "yields. FILE holds what the PHP extension writes to the daemon's socket:\n"
    "the \"t2\" span list, or the whole {\"type\":\"t2\",\"payload\":[...]} message.\n"
    "FILE '-' reads standard input. The list starts with the request's \"php\"\n"
    "span; SQL comes in \"pdo\", \"mysqli\", \"mysql\" or \"oci8\" spans with the\n"
    "statement in \"pdo.stmt\", \"mysqli.stmt\", ... Span names the daemon does not\n"
    "know are sent as they are. The whole format, with an example:\n"
    "docs/TRACE_FORMAT.md in the daemon's source.\n"
    "\n"
    "Options:\n"
    "  --config FILE    the application's configuration: a backend answer\n"
    "                   ({\"ok\":true,\"config\":{KEY:{...}}}, the trace's key or else\n"
    "                   the first one is used) or one application's record\n"
    "                   ({\"lockdown\":false,...}). Without it the built-in\n"
    "                   configuration of a new application applies.\n"
    "  --hostname NAME  the server name written into the trace (default: this\n"
    "                   host's name)\n"
    "  --env NAME       the environment written into the trace (default:\n"
    "                   production)\n"
    "  -h, --help       show this help\n";

struct Options {
  std::string File;
  std::string ConfigFile;
  std::string Hostname;
  std::string Environment = "production";
};

bool parseOptions(int argc, char** argv, Options& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (isHelpFlag(a)) {
      help = true;
    } else if (a == "--config") {
      ok = value(o.ConfigFile);
    } else if (a == "--hostname") {
      ok = value(o.Hostname);
    } else if (a == "--env") {
      ok = value(o.Environment);
    } else if (a.starts_with("-") && a != "-") {
      std::fprintf(stderr, "gloamery-inspect trace: unknown option '%s'\n\n%s", argv[i], kHelp);
      return false;
    } else if (o.File.empty()) {
      o.File = argv[i];
    } else {
      std::fprintf(stderr, "gloamery-inspect trace: more than one FILE\n\n%s", kHelp);
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "gloamery-inspect trace: %s needs a value\n\n%s", argv[i], kHelp);
      return false;
    }
  }
  if (!help && o.File.empty()) {
    std::fprintf(stderr, "gloamery-inspect trace: no FILE given\n\n%s", kHelp);
    return false;
  }
  return true;
}

// The span list of the input: the payload of an envelope, or the input.
Result<std::string> spanList(const std::string& input) {
  std::string_view t = text::trimSpace(input);
  if (!t.starts_with('{')) return std::string(t);
  auto message = decodeSocketMessage(t);
  if (!message) return fail("not a socket message: " + message.error().Message);
  if (message->Type != "t2") return fail("the message is of type '" + message->Type + "', not a trace ('t2')");
  return message->Payload;
}

// What the monitor loop does to a profile before it keeps it: wall time in
// milliseconds, host and environment, error details only with errors on.
void asMonitorKeepsIt(Profile& p, const ApplicationConfig& config, const Options& o) {
  p.Server = o.Hostname;
  p.Environment = o.Environment;
  p.WallTime = 0;
  if (!p.Spans.empty() && !p.Spans[0].Stops.empty()) p.WallTime = (p.Spans[0].Stops[0] + 500) / 1000;
  if (!p.ErrorType.empty() && !config.ErrorsEnabled && !p.Spans.empty() && p.Spans[0].Annotations) {
    for (const char* k : {"err_msg", "err_trace", "err_source"}) p.Spans[0].Annotations->erase(k);
  }
}

void writeMeasurement(json::Writer& w, const Measurement& m) {
  w.beginObject();
  w.field("apiKey", m.ApiKey);
  w.field("op", m.Operation);
  w.field("service", m.Service);
  w.field("wt", static_cast<long long>(m.WallTime));
  w.field("mem", static_cast<long long>(m.Memory));
  w.field("err", m.Error);
  if (!m.ErrorType.empty()) w.field("errType", m.ErrorType);
  if (m.StatusCode != 0) w.field("status_code", static_cast<long long>(m.StatusCode));
  w.key("downstream");
  w.beginObject();
  for (const auto& [category, us] : m.Downstream) w.field(category, static_cast<long long>(us));
  w.endObject();
  w.key("transactionTags");
  w.beginArray();
  for (const auto& tag : m.TransactionTags) w.string(tag);
  w.endArray();
  w.endObject();
}

std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

int runTrace(int argc, char** argv) {
  Options o;
  bool help = false;
  if (!parseOptions(argc, argv, o, help)) return kExitUsage;
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (o.Hostname.empty()) o.Hostname = systemHostname();
  // The daemon's log lines (preparation) would only mix into the output.
  conf.VerbosityLevel = 0;

  auto input = readAll(o.File);
  if (!input) {
    std::fprintf(stderr, "gloamery-inspect trace: %s\n", input.error().Message.c_str());
    return 1;
  }
  auto payload = spanList(*input);
  if (!payload) {
    std::fprintf(stderr, "gloamery-inspect trace: %s\n", payload.error().Message.c_str());
    return 1;
  }
  auto spans = decodeSpanList(*payload);
  if (!spans) {
    std::fprintf(stderr, "gloamery-inspect trace: the span list cannot be read: %s\n", spans.error().Message.c_str());
    return 1;
  }
  std::string apiKey;
  if (!spans->empty()) {
    if (const std::string* key = (*spans)[0].Annotations.get("gl.key")) apiKey = *key;
  }
  auto config = configurationFor(o.ConfigFile, apiKey);
  if (!config) {
    std::fprintf(stderr, "gloamery-inspect trace: %s\n", config.error().Message.c_str());
    return 1;
  }
  ApplicationSmallMap snapshot;
  snapshot.Configs.emplace(apiKey, ApplicationConfigSmall::create(*config));
  ParsedTrace parsed = parseTraceV2(std::move(*spans), snapshot);

  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("profile");
  if (parsed.Trace) {
    asMonitorKeepsIt(*parsed.Trace, *config, o);
    prepareTrace(*parsed.Trace, *config);
    w.raw(toJson(*parsed.Trace));
  } else {
    w.null();
  }
  w.key("errors");
  w.beginArray();
  for (const auto& e : parsed.Errors) writeJson(w, *e);
  w.endArray();
  w.key("measurements");
  w.beginArray();
  for (const auto& m : parsed.Measurements) writeMeasurement(w, *m);
  w.endArray();
  w.key("error");
  parsed.Failure ? w.string(parsed.Failure->Message) : w.null();
  w.endObject();
  out += '\n';
  return writeOutput(out, "trace") ? 0 : 1;
}

}  // namespace gl::inspect
