// Error processing on the monitor loop, once an application has accepted an
// error: the source location is normalised, the stack trace is made
// structured, the message is cleaned of credentials and personal data, the
// trace is limited, and the error is fingerprinted (fingerprint.h).
//
//   process(e, errorsCodeEnabled)
//     source "file:line" (or the caller of eval'd code, or "Unknown")
//     text trace (or the "Stack trace:" tail of the message) -> parseTrace
//     source excerpts for the trace lines (only with errorsCodeEnabled)
//     the error's own location as the first trace line when it is missing
//     sanitize, computeFingerprint
#pragma once

#include <cstddef>
#include <string>

#include "errors/error.h"

namespace gl::errors {

// The longest stack trace an error keeps.
inline constexpr size_t kMaxTraceLines = 100;

void process(Error& e, bool errorsCodeEnabled);

// Turns the text trace (StringTrace) into Trace and empties the text. A
// used line reads "#<n> <file>(<line>): <function>"; lines that are empty,
// hold "{main}", do not start with "#" or split into other than two or
// three pieces at ": " are skipped. `removeArguments` cuts a function at
// its "(", `getCode` reads a source excerpt for each line. Only the first
// kMaxTraceLines used lines are kept (sanitize keeps no more anyway).
void parseTrace(Error& e, bool getCode, bool removeArguments);

// Cleans the message by the first rule that matches its type and text,
// redacts the user information of every URL in it, and limits the trace to
// kMaxTraceLines lines. An error without a type loses its message.
void sanitize(Error& e);

// Replaces the user information of every URL in a text ("scheme://" up to
// the last "@" before the next blank) by "[redacted]", whatever the scheme.
void redactUrlCredentials(std::string& text);

}  // namespace gl::errors
