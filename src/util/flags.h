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

namespace gl {

class FlagSet {
 public:
  enum class Kind { kText, kInteger, kFlag };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void text(std::string name, std::string* target, std::string def, std::string help);
  void integer(std::string name, int64_t* target, int64_t def, std::string help);
  void flag(std::string name, bool* target, bool def, std::string help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;                 // the problem, for Outcome::Error
    std::vector<std::string> rest;     // unparsed arguments
  };
  // Parses args (without the program name). Targets are set to their
  // defaults first. "-h" and "-help" (when not defined) give Outcome::Help.
  ParseResult parse(const std::vector<std::string>& args);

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
    std::function<bool(std::string_view)> Set;
    std::function<void()> Reset;
    bool Seen = false;
  };
  Option* find(std::string_view name);

  std::string program_;
  std::vector<Option> options_;
};

// Boolean words accepted for flags and boolean values.
bool parseBoolWord(std::string_view s, bool* out);
// Integer values: optional sign, then decimal, 0x hex, 0o/leading-0 octal or
// 0b binary digits, "_" allowed between digits after a base prefix.
bool parseIntValue(std::string_view s, int64_t* out);

}  // namespace gl
