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
#include <string_view>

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
// The envelope of any message kind: {"type":"<type>","payload":...}.
std::string envelope(std::string_view type, const std::string& payload);

// Options for message number `n` of a corpus with the variety of a real
// host: one of `services` services (shop, api, checkout, ...), each with
// `transactions` transactions (controller actions and console commands),
// under one of `apps` API keys; the seed is `n`, so SQL literals, URLs with
// their query strings, durations and span kinds differ from message to
// message. Deterministic for given arguments.
Options variedOptions(uint32_t n, int services = 20, int transactions = 50, int apps = 1);

// A "php" runtime description of the service and API key of the options
// (an FPM pool; a console process when the transaction is a command).
std::string phpDescription(const Options& options = {});

// A "tracepoints" query payload for the API key of the options.
std::string tracepointQuery(const Options& options = {});

}  // namespace gl::tracegen
