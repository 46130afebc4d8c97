// The console's pages: what the daemon sent, rendered on the server from
// the store's decoded requests.
//
//   /                      overview: host, daemon health, every interval's
//                          services with requests, errors, percentiles,
//                          downstream shares and bytes
//   /response-times        per service a histogram and p50/p95/p99 lines
//   /transactions          the top transactions by total time
//   /traces, /traces/S/I   every trace received; one trace's waterfall
//   /errors                the error aggregates as sent
//   /environment           host facts, PHP runtimes, process groups,
//                          observations
//   /raw, /raw/S.json      every request, decoded, as JSON for download
//   /api/status            what the page script polls
//   /static/...            the style sheet and the page script
//
// "?interval=N" picks the interval of /response-times and /transactions.
// Rendering reads only the view it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console_store.h"

namespace gl::console {

struct Page {
  int Status = 200;
  std::string ContentType = "text/html; charset=utf-8";
  std::string Body;
  std::string Filename;  // set: offered as a download under this name
};

struct PageContext {
  std::string BackendUrl;  // where the daemon sends, for the footer
  int64_t Now = 0;  // Unix seconds
};

// A decimal number of at most 18 digits, nothing else; nullopt otherwise.
std::optional<uint64_t> parseNumber(std::string_view text);

// The page for a GET of `path` with the "interval" query value (empty when
// absent).
Page renderPage(const ConsoleStore::View& view, std::string_view path, std::string_view interval,
                const PageContext& context);

// The style sheet and the page script, compiled in (console_assets.cpp).
extern const std::string_view kConsoleCss;
extern const std::string_view kConsoleJs;

}  // namespace gl::console
