// gloamery-inspect url / query: show what the daemon's URL filters make of
// a text before it leaves the host.
//
//   url TEXT    the parts the lenient URL parser finds, whether the host
//               counts as private, and the filtered path and query
//   query TEXT  the decoded parameters and the filtered query
//
// Both print one JSON object. --config takes a backend answer or one
// application's record, for its "filtered_variables".
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "trace/url_filter.h"
#include "util/json_writer.h"
#include "util/url.h"

namespace gl::inspect {
namespace {

constexpr const char* kUrlHelp =
    "Usage: gloamery-inspect url [--config FILE] TEXT\n"
    "\n"
    "Parses TEXT as the daemon parses URLs in traces and shows its parts, whether\n"
    "its host counts as private (path and query of calls to private hosts are\n"
    "kept even with no_span_sql_http), and the path and query as they would be\n"
    "sent: e-mail addresses in the path replaced, the query filtered. A password\n"
    "in the user information is shown masked.\n"
    "\n"
    "Options:\n"
    "  --config FILE   a backend answer or one application's record, for its\n"
    "                  \"filtered_variables\"\n"
    "  -h, --help      show this help\n";

constexpr const char* kQueryHelp =
    "Usage: gloamery-inspect query [--config FILE] TEXT\n"
    "\n"
    "Shows the parameters of the query string TEXT (without the leading \"?\") as\n"
    "the daemon decodes them, and the query as it would be sent: configured and\n"
    "the daemon's own parameters removed, credentials and personal values masked,\n"
    "names sorted. A query with \";\" or a malformed escape is sent empty.\n"
    "\n"
    "Options:\n"
    "  --config FILE   a backend answer or one application's record, for its\n"
    "                  \"filtered_variables\"\n"
    "  -h, --help      show this help\n";

// The arguments shared by both commands: one TEXT, optionally --config.
struct Args {
  std::string Text;
  bool HasText = false;
  std::string ConfigFile;
};

bool parseArgs(int argc, char** argv, const char* name, const char* help, Args& a, bool& wantHelp) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (isHelpFlag(arg)) {
      wantHelp = true;
    } else if (arg == "--config") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "gloamery-inspect %s: --config needs a value\n\n%s", name, help);
        return false;
      }
      a.ConfigFile = argv[++i];
    } else if (arg == "--") {
      if (i + 1 < argc && !a.HasText) {
        a.Text = argv[++i];
        a.HasText = true;
      }
    } else if (!a.HasText && !(arg.starts_with("--") && arg.size() > 2)) {
      a.Text = argv[i];
      a.HasText = true;
    } else {
      std::fprintf(stderr, "gloamery-inspect %s: unexpected argument '%s'\n\n%s", name, argv[i], help);
      return false;
    }
  }
  if (!wantHelp && !a.HasText) {
    std::fprintf(stderr, "gloamery-inspect %s: no TEXT given\n\n%s", name, help);
    return false;
  }
  return true;
}

// "user:password" with the password masked.
std::string maskedUserInfo(std::string_view userInfo) {
  size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(userInfo);
  return std::string(userInfo.substr(0, colon + 1)) + "xxxxx";
}

// The steps both commands begin with: arguments, help, configuration. Gives
// the exit status when the command is done already.
std::optional<int> begin(int argc, char** argv, const char* name, const char* help, Args& a,
                         ApplicationConfig& config) {
  bool wantHelp = false;
  if (!parseArgs(argc, argv, name, help, a, wantHelp)) return kExitUsage;
  if (wantHelp) {
    std::fputs(help, stdout);
    return 0;
  }
  auto loaded = configurationFor(a.ConfigFile, "");
  if (!loaded) {
    std::fprintf(stderr, "gloamery-inspect %s: %s\n", name, loaded.error().Message.c_str());
    return 1;
  }
  config = std::move(*loaded);
  return std::nullopt;
}

}  // namespace

int runUrl(int argc, char** argv) {
  Args a;
  ApplicationConfig config;
  if (auto done = begin(argc, argv, "url", kUrlHelp, a, config)) return *done;
  std::string out;
  json::Writer w(out);
  w.beginObject();
  auto url = parseUrl(a.Text);
  if (!url) {
    w.field("error", url.error().Message);
    w.endObject();
    writeOutput(out + "\n", "url");
    return 1;
  }
  w.field("scheme", url->Scheme);
  w.key("userinfo");
  url->HasUserInfo ? w.string(maskedUserInfo(url->UserInfo)) : w.null();
  w.field("host", url->Host);
  w.field("hostname", url->hostname());
  w.field("port", url->port());
  w.field("path", url->Path);
  w.field("rawQuery", url->RawQuery);
  w.field("fragment", url->Fragment);
  w.field("opaque", url->Opaque);
  w.field("privateHost", isPrivateHost(*url));
  w.field("filteredPath", filteredPath(url->Path));
  w.field("filteredQuery", filteredQuery(url->RawQuery, config));
  w.endObject();
  return writeOutput(out + "\n", "url") ? 0 : 1;
}

int runQuery(int argc, char** argv) {
  Args a;
  ApplicationConfig config;
  if (auto done = begin(argc, argv, "query", kQueryHelp, a, config)) return *done;
  std::string out;
  json::Writer w(out);
  w.beginObject();
  auto params = parseQuery(a.Text);
  w.key("parameters");
  if (params) {
    w.beginArray();
    for (const auto& [name, value] : *params) {
      w.beginArray();
      w.string(name);
      w.string(value);
      w.endArray();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key("error");
  params ? w.null() : w.string(params.error().Message);
  w.field("filteredQuery", filteredQuery(a.Text, config));
  w.endObject();
  return writeOutput(out + "\n", "query") ? 0 : 1;
}

}  // namespace gl::inspect
