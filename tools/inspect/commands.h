// The subcommands of gloamery-inspect. Each gets the arguments after its
// name (argv[0] is the subcommand's name) and returns the exit status:
// 0 done, 1 an input or output failure, 2 bad usage.
#pragma once

#include <string>
#include <string_view>

#include "appconfig/app_config.h"
#include "util/error.h"

namespace gl::inspect {

inline constexpr int kExitUsage = 2;

// "-h", "-help" and "--help" ask for the help text, as they do for the
// daemon itself.
inline bool isHelpFlag(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--help"; }

struct Command {
  std::string_view Name;
  std::string_view Summary;
  int (*Run)(int argc, char** argv);
};

// Writes `text` to standard output and flushes it; false (after a message
// on standard error that names `command`) when that fails.
bool writeOutput(std::string_view text, std::string_view command);

// The whole content of a file; "-" reads standard input.
Result<std::string> readAll(const std::string& path);

// The application configuration the daemon would hold for `apiKey`: the
// built-in one without a file; else the file's backend answer (the key's
// record, or else the first) or single application record, applied and
// completed as the daemon applies answers.
Result<ApplicationConfig> configurationFor(const std::string& file, const std::string& apiKey);

int runSql(int argc, char** argv);
int runTrace(int argc, char** argv);
int runUrl(int argc, char** argv);
int runQuery(int argc, char** argv);

}  // namespace gl::inspect
