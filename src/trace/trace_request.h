// Trace request handling: one "t2" message, on a worker.
//
//   raw payload --decodeSpanList--> spans --parseTraceV2--> profile, errors,
//   measurements --log one line each--> TraceSink (profile first, then the
//   errors, then the measurements, each in list order)
//
// The sink is the monitor's inbox; its pushes wait while the queue of their
// kind is full, which holds the worker (back-pressure, nothing dropped).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "appconfig/small_map.h"
#include "errors/error.h"
#include "trace/measurement.h"
#include "trace/profile.h"
#include "util/error.h"

namespace gl {

struct TraceSink {
  virtual ~TraceSink() = default;
  // Each push hands ownership to the monitor loop; it waits while the queue
  // of that kind is full.
  virtual void pushProfile(std::unique_ptr<Profile> profile) = 0;
  virtual void pushError(std::unique_ptr<errors::Error> error) = 0;
  virtual void pushMeasurement(std::unique_ptr<Measurement> measurement) = 0;
  // The payload could not be decoded: count and, in debug mode, log it
  // (the socket intake's payload-error booking).
  virtual void payloadDecodeFailed(std::string_view rawPayload, const Error& error) = 0;
};

// Decodes and parses one trace payload and pushes the results into `sink`.
// `appSmallMap` is the configuration snapshot of the connection; null stands
// for an empty one (no snapshot published yet).
void handleTraceV2Request(std::string_view payload, TraceSink& sink, const ApplicationSmallMap* appSmallMap);

// The same for a payload read where it stands in its envelope's read
// buffer: the first `size` bytes of `room` run from the payload's first byte
// to the envelope's closing brace, which must follow the payload directly
// (blanks aside); the bytes behind them are the caller's to give up (the
// reader's padding goes there, so the payload is not copied). Does nothing
// and returns false when the text is not a span list followed by that brace
// alone: the caller then decodes the whole envelope and handles it as any
// other, so that every error is reported as for a decoded envelope.
bool handleTraceV2InEnvelope(std::span<char> room, size_t size, TraceSink& sink,
                             const ApplicationSmallMap* appSmallMap);

}  // namespace gl
