// How the command line is read: each declared option keeps its name, kind,
// help, default text and two closures, one that parses a value into the
// caller's variable and one that puts the default back. parse() resets
// every option, then walks the arguments: a leading "-" or "--", the name,
// the value after "=" or as the next argument (flags take only "=value"),
// until the first argument that is not an option or "--". The first
// problem ends parsing with its error text; "-h"/"-help" ends it with
// HelpAsked. usage() lists the options sorted by name in the layout the
// daemon has always printed.
#include "util/flags.h"

#include <algorithm>
#include <charconv>

#include "util/printf.h"

namespace gl {

Result<bool> parseBoolWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue)
    if (s == w) return true;
  for (auto w : kFalse)
    if (s == w) return false;
  return fail(sprintf("not a boolean: %q", s));
}

Result<int64_t> parseIntValue(std::string_view s) {
  const std::string_view text = s;
  auto notAnInteger = [&] { return fail(sprintf("not an integer: %q", text)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return notAnInteger();
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else base = 8;
    s.remove_prefix(prefixed ? 2 : 1);
    if (s.empty()) return notAnInteger();
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && base != 10 && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits += s[i];
  }
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return notAnInteger();
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return notAnInteger();
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return notAnInteger();
  return static_cast<int64_t>(mag);
}

namespace {

// Stores a parsed value in its option's target.
template <class T>
Status assign(Result<T> value, T* target) {
  if (!value) return Unexpected(value.error());
  *target = *value;
  return {};
}

}  // namespace

void FlagSet::text(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  options_.push_back({std::move(name), Kind::kText, std::move(help), def,
                      [target](std::string_view v) -> Status {
                        *target = std::string(v);
                        return {};
                      },
                      [target, def] { *target = def; }});
}

void FlagSet::integer(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  options_.push_back({std::move(name), Kind::kInteger, std::move(help),
                      def == 0 ? "" : std::to_string(def),
                      [target](std::string_view v) { return assign(parseIntValue(v), target); },
                      [target, def] { *target = def; }});
}

void FlagSet::flag(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  options_.push_back({std::move(name), Kind::kFlag, std::move(help), def ? "true" : "",
                      [target](std::string_view v) { return assign(parseBoolWord(v), target); },
                      [target, def] { *target = def; }});
}

FlagSet::Option* FlagSet::find(std::string_view name) {
  for (auto& o : options_)
    if (o.Name == name) return &o;
  return nullptr;
}

bool FlagSet::isSet(std::string_view name) const {
  for (const auto& o : options_)
    if (o.Name == name) return o.Seen;
  return false;
}

Result<FlagSet::Parsed> FlagSet::parse(const std::vector<std::string>& args) {
  Parsed r;
  for (auto& o : options_) {
    o.Reset();
    o.Seen = false;
  }
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option: stop here
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(sprintf("bad flag syntax: %s", a));
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Option* o = find(name);
    if (!o) {
      if (name == "help" || name == "h") {
        r.HelpAsked = true;
        return r;
      }
      return fail(sprintf("flag provided but not defined: -%s", name));
    }
    if (o->ValueKind == Kind::kFlag) {
      if (!hasValue) value = "true";
      if (!o->Set(value)) return fail(sprintf("invalid boolean value %q for -%s: parse error", value, name));
    } else {
      if (!hasValue) {
        if (i >= args.size()) return fail(sprintf("flag needs an argument: -%s", name));
        value = args[i++];
      }
      if (!o->Set(value)) return fail(sprintf("invalid value %q for flag -%s: parse error", value, name));
    }
    o->Seen = true;
  }
  r.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  std::string out = sprintf("Usage of %s:\n", program_);
  for (const Option* o : sorted) {
    std::string line = "  -" + o->Name;
    if (o->ValueKind == Kind::kText) line += " string";
    else if (o->ValueKind == Kind::kInteger) line += " int";
    // Short names keep the help on the same line.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += o->Help;
    if (!o->DefaultText.empty()) {
      if (o->ValueKind == Kind::kText) line += sprintf(" (default %q)", o->DefaultText);
      else line += sprintf(" (default %s)", o->DefaultText);
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace gl
