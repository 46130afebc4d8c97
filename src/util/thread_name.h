// Names the calling thread (the first 15 bytes), so that top, perf and
// /proc/<pid>/task/*/comm tell the daemon's threads apart.
#pragma once

#include <string_view>

namespace gl {

void setThreadName(std::string_view name);

}  // namespace gl
