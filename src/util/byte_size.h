// Byte sizes for log lines, in decimal units: "7 B", "1.0 kB", "9.9 kB",
// "10 kB", "52 MB".
#pragma once

#include <cstdint>
#include <string>

namespace gl {

// Below 10 bytes the number and " B". Otherwise, with e the largest power
// of 1000 not above the size, size / 1000^e rounded half up to one decimal,
// written with that decimal while below 10 and as a whole number (rounded
// half up again) from 10 on, then " B", " kB", " MB", ... " EB". Negative
// sizes are written as 0 B.
std::string formatByteSize(int64_t bytes);

}  // namespace gl
