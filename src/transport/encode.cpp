// gzip with zlib's deflate (windowBits 31 = gzip wrapper, with an explicit
// header so no name and a zero time are written), then Base64 with
// OpenSSL's block encoder. The whole input is compressed in one call, like
// the rest of the sender, which never streams.
#include "transport/encode.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace gl {
namespace {

// Runs deflate with `flush` until it has taken all input and, for a flush,
// written everything out; grows `out` as needed.
bool pump(z_stream& zs, std::string& out, int flush) {
  for (;;) {
    if (zs.avail_out == 0) {
      size_t used = out.size();
      out.resize(used * 2);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(out.size() - used);
    }
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    if (zs.avail_in == 0 && zs.avail_out != 0 && flush != Z_FINISH) return true;
  }
}

std::string gzipBytes(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.time = 0;
  header.os = 255;  // unknown: the stream says nothing about this host
  deflateSetHeader(&zs, &header);

  std::string out(deflateBound(&zs, static_cast<uLong>(data.size() & 0x3fffffff)) + 64, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // zlib counts input in 32-bit units; feed larger inputs in pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  bool ok = true;
  for (size_t off = 0; ok && off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + off));
    zs.avail_in = static_cast<uInt>(n);
    ok = pump(zs, out, Z_NO_FLUSH);
  }
  if (ok) ok = pump(zs, out, Z_SYNC_FLUSH);
  if (ok) pump(zs, out, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

void encode(std::string& out, std::string_view data) {
  std::string gz = gzipBytes(data);
  // EVP_EncodeBlock takes an int length; whole 3-byte groups per piece keep
  // the pieces' texts joinable.
  constexpr size_t kPiece = size_t{3} << 28;
  out.reserve(out.size() + 4 * ((gz.size() + 2) / 3) + 1);
  for (size_t off = 0; off < gz.size(); off += kPiece) {
    size_t n = std::min(kPiece, gz.size() - off);
    size_t start = out.size();
    out.resize(start + 4 * ((n + 2) / 3) + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  reinterpret_cast<const unsigned char*>(gz.data() + off), static_cast<int>(n));
    out.resize(start + static_cast<size_t>(written < 0 ? 0 : written));
  }
}

std::string encode(std::string_view data) {
  std::string out;
  encode(out, data);
  return out;
}

}  // namespace gl
