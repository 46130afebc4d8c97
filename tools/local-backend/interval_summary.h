// A short human-readable account of one measurements submission: what the
// backend learns about the host (server name, host type, machine id, the
// PHP runtimes) and, per application and service, the requests, errors,
// percentiles, process groups and observations of the interval. Trace
// uploads get one line each, as they arrive.
#pragma once

#include <cstdint>
#include <string>

#include "fake_backend.h"

namespace gl::localbackend {

// Whether the request is a measurements submission.
bool isMeasurementsSubmission(const gl::testing::RecordedRequest& req);

// The account of submission number `n`; one line per fact, indented.
std::string summarizeInterval(const gl::testing::RecordedRequest& req, int n);

// Whether the request uploads traces: a batch chosen by sampling
// ("/api/profile/create/multipart") or a single trace sent at once
// ("/api/profile/create": developer-triggered traces, and traces of an
// application before its configuration arrived).
bool isTraceUpload(const gl::testing::RecordedRequest& req);

// One line on a trace upload: how many traces, for which transactions, and
// the total since start, which `uploadedSinceStart` carries from call to
// call.
std::string summarizeTraceUpload(const gl::testing::RecordedRequest& req, int64_t& uploadedSinceStart);

}  // namespace gl::localbackend
