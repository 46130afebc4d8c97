// Generator of realistic "t2" trace payloads, the JSON text the PHP
// extension sends for one request. Deterministic for a given seed.
//
// A full trace is a web request of a shop: the root span with the request's
// annotations, layer times and a call graph, then SQL (pdo, mysqli), HTTP,
// cache (redis, memcache), template and function spans, some batched, some
// with events and stack frames; on request PHP errors too. With the
// defaults it has 100 spans and is about 30 KB. A measurement-only message
// is the root span alone.
#pragma once

#include <cstdint>
#include <string>

namespace gl::tracegen {

struct Options {
  uint32_t Seed = 1;
  int Spans = 100;  // total, root included (at least 1)
  std::string ApiKey = "glmAq3f8ZrT0kLm2Nx7PbVd4Wc1b2c3d";
  std::string Service = "shop";
  std::string Transaction = "App\\Controller\\ProductController::show";
  // About one child span in 25 becomes a PHP error span ("php.error": an
  // exception, fatal error or warning, with a text trace or stack frames,
  // some with credentials or e-mail addresses in their messages). Off by
  // default, so that the default payloads stay the same.
  bool Errors = false;
};

// A full trace ("mode" "2", with call graph): becomes a profile.
std::string realisticTrace(const Options& options = {});

// The root span alone, without call graph: becomes a measurement.
std::string measurementOnlyTrace(const Options& options = {});

// The socket envelope around a payload: {"type":"t2","payload":...}.
std::string envelope(const std::string& payload);

}  // namespace gl::tracegen
