// Start-up steps that do not need the daemon object: the log destination,
// environment validation, and the lines that say at start what a setting
// will do, so that nothing surprises later.
#pragma once

#include <string>
#include <vector>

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

// Where service-level metrics go, as one start-up line ("statsd" wins over
// "dogstatsd"), naming the port the client sends to when the address gives
// none; empty without either option. For an address the client accepted.
std::string metricsStartupLine(const std::string& statsd, const std::string& dogstatsd);

// One line each for settings that work but change what the daemon does in
// a way the operator must know from the start: "insecure" (a warning) and
// "dryrun" (nothing is sent; said once here, not at every interval).
std::vector<std::string> settingNotes(const Config& c);

}  // namespace gl
