// The subcommands of gloamery-inspect. Each gets the arguments after its
// name (argv[0] is the subcommand's name) and returns the exit status:
// 0 done, 1 an input or output failure, 2 bad usage.
#pragma once

#include <string_view>

namespace gl::inspect {

inline constexpr int kExitUsage = 2;

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(int argc, char** argv);
};

int runSql(int argc, char** argv);
int runTrace(int argc, char** argv);
int runUrl(int argc, char** argv);
int runQuery(int argc, char** argv);

}  // namespace gl::inspect
