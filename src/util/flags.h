// A small command-line parser with the daemon's option syntax:
//   -name value   --name value   -name=value   --name=value
// A flag (boolean option) is switched on by its bare name and switched off
// only with "=false" (or another false word: 0, f, F, FALSE, False).
// Parsing stops at the first argument that is not an option, or after "--";
// everything from there on is left unparsed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace gl {

class FlagSet {
 public:
  enum class Kind { kText, kInteger, kFlag };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void text(std::string name, std::string* target, std::string def, std::string help);
  void integer(std::string name, int64_t* target, int64_t def, std::string help);
  void flag(std::string name, bool* target, bool def, std::string help);

  struct Parsed {
    bool HelpAsked = false;         // "-h" or "-help" (when not defined) was given
    std::vector<std::string> Rest;  // unparsed arguments
  };
  // Parses args (without the program name). Targets are set to their
  // defaults first. Parsing ends at "-h" or "-help" (when not defined) with
  // HelpAsked set. Errors: the first bad argument, in the texts
  // "bad flag syntax: <arg>", "flag provided but not defined: -<name>",
  // "flag needs an argument: -<name>", "invalid value <quoted> for flag
  // -<name>: parse error" and "invalid boolean value <quoted> for -<name>:
  // parse error".
  Result<Parsed> parse(const std::vector<std::string>& args);

  // The option list: name, kind, help text and non-empty default of each
  // option, sorted by name.
  std::string usage() const;

  // True when the named option appeared on the command line.
  bool isSet(std::string_view name) const;

 private:
  struct Option {
    std::string Name;
    Kind ValueKind;
    std::string Help;
    std::string DefaultText;  // default as text
    std::function<Status(std::string_view)> Set;
    std::function<void()> Reset;
    bool Seen = false;
  };
  Option* find(std::string_view name);

  std::string program_;
  std::vector<Option> options_;
};

// Boolean words accepted for flags and boolean values: 1 t T TRUE true True
// and 0 f F FALSE false False.
Result<bool> parseBoolWord(std::string_view s);
// Integer values: optional sign, then decimal, 0x hex, 0o/leading-0 octal or
// 0b binary digits, "_" allowed between digits after a base prefix; within
// 64 bits.
Result<int64_t> parseIntValue(std::string_view s);

}  // namespace gl
