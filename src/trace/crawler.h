// Crawler detection for transaction tags: whether a user agent belongs to a
// known crawler. The signatures come from the crawler-user-agents list,
// turned into code at build time and compiled once, on first use, into one
// RE2::Set, so a user agent is checked in one pass. Safe to call from any
// number of threads at once.
#pragma once

#include <string_view>

namespace gl {

bool isCrawlerUserAgent(std::string_view userAgent);

// The version of the compiled-in list and how many of its patterns are in
// use (for start-up diagnostics and tests).
std::string_view crawlerListVersion();
size_t crawlerPatternCount();

}  // namespace gl
