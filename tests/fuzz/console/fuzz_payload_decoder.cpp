// Feeds arbitrary bytes to the payload decoder as a request of each kind
// the daemon sends, then renders every console page from what it decoded:
// neither may crash, read out of bounds or overflow, whatever the texts,
// numbers and histograms hold.
//
// Input: one byte choosing the path, then NUL-separated pieces: the
// "metadata" field, then field name and decoded content pairs (a single
// trace upload takes the first piece as its decoded body). The last piece
// also goes through the Base64 and gzip decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_pages.h"
#include "console_store.h"
#include "payload_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"/api/performance/multipart", "/api/profile/create/multipart",
                                       "/api/profile/create", "/api/other"};
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    size_t nul = in.find('\0', at);
    pieces.push_back(in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  gl::payload::Request req;
  req.method = "POST";
  req.path = kPaths[data[0] % 4];
  if (req.path == "/api/profile/create") {
    req.decodedBody = std::string(pieces[0]);
  } else {
    req.parts.push_back({"metadata", std::string(pieces[0]), std::nullopt});
    for (size_t i = 1; i + 1 < pieces.size(); i += 2) {
      req.parts.push_back({std::string(pieces[i]), "x", std::string(pieces[i + 1])});
    }
  }
  (void)gl::payload::decodeBase64Gzip(pieces.back());

  gl::console::ConsoleStore store;
  store.add(std::move(req), 1700000000);
  auto view = store.view();
  for (const char* path : {"/", "/response-times", "/transactions", "/traces", "/traces/1/0", "/traces/1/1",
                           "/errors", "/environment", "/raw", "/raw/1.json", "/api/status"}) {
    (void)gl::console::renderPage(view, path, "1", {});
  }
  return 0;
}
