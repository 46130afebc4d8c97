// A short human-readable account of one measurements submission: what the
// backend learns about the host (server name, host type, machine id, the
// PHP runtimes) and, per application and service, the requests, errors,
// percentiles, process groups and observations of the interval.
#pragma once

#include <string>

#include "fake_backend.h"

namespace gl::localbackend {

// Whether the request is a measurements submission.
bool isMeasurementsSubmission(const gl::testing::RecordedRequest& req);

// The account of submission number `n`; one line per fact, indented.
std::string summarizeInterval(const gl::testing::RecordedRequest& req, int n);

}  // namespace gl::localbackend
