// Start-up steps that do not need the daemon object: the processor-count
// line, the log destination, environment derivation and its validation.
#pragma once

#include <string>

#include "base/config.h"
#include "util/error.h"

namespace gl {

// Opens the log file for appending (created 0644) and points the daemon log
// at it without prefix. The error text is "error opening file: ...".
Status openLogFile(const std::string& path);

// Opens the log file a second time for the sender's log; without a log file
// the sender writes to standard output.
Status openSenderLog(const std::string& path);

// Validates conf.Environment when it is set: logs the "not valid" warning
// and switches to the cleaned name, then "Sending for Environment". The
// error text is the exact line to log before exiting with status 1.
Status applyEnvironment(Config& c);

}  // namespace gl
