// encode: the gzip-then-Base64 form in which traces and aggregates travel
// inside multipart fields and single-trace uploads.
//
// bytes -> gzip (RFC 1952, default level, no file name, modification time 0;
// written in one piece, sync-flushed, then finished) -> standard Base64
// (RFC 4648 alphabet, "=" padding, no line breaks) -> appended to `out`.
#pragma once

#include <string>
#include <string_view>

namespace gl {

// Appends the Base64 text of the gzip compression of `data` to `out`.
void encode(std::string& out, std::string_view data);

// The same, as a new string.
std::string encode(std::string_view data);

}  // namespace gl
