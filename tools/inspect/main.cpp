// gloamery-inspect <command> [options]: dispatches to the subcommand named
// first. To add one, write its run function in a file of its own and list it
// in kCommands.
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace {

using gl::inspect::Command;

constexpr Command kCommands[] = {
    {"sql", "anonymize SQL statements as the daemon does before sending them", gl::inspect::runSql},
    {"trace", "show a trace as the daemon would submit it, with its errors and measurements", gl::inspect::runTrace},
    {"url", "show the parts of a URL and its path and query as they would be sent", gl::inspect::runUrl},
    {"query", "show a query string's parameters and the query as it would be sent", gl::inspect::runQuery},
};

void usage(std::FILE* out) {
  std::fputs(
      "Usage: gloamery-inspect <command> [options]\n"
      "\n"
      "Shows what the gloamery daemon makes of data before it leaves this host.\n"
      "\n"
      "Commands:\n",
      out);
  for (const Command& c : kCommands) {
    std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c.Name.size()), c.Name.data(),
                 static_cast<int>(c.Summary.size()), c.Summary.data());
  }
  std::fputs("\nRun 'gloamery-inspect <command> --help' for the options of a command.\n", out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return gl::inspect::kExitUsage;
  }
  std::string_view name = argv[1];
  if (gl::inspect::isHelpFlag(name) || name == "help") {
    usage(stdout);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.Name == name) return c.Run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "gloamery-inspect: unknown command '%s'\n\n", argv[1]);
  usage(stderr);
  return gl::inspect::kExitUsage;
}
