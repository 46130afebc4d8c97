// How a shell command's program name is found: leading variable
// assignments and "exec" are skipped, and the path of the program goes.
#include "util/shell_command.h"

namespace gl {

std::string_view pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? std::string_view("/") : path;
}

bool isShellAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string_view withoutLeadingAssignments(std::string_view command) {
  // Words are separated by single blanks, as in shellProgramName.
  for (;;) {
    size_t blank = command.find(' ');
    if (!isShellAssignment(command.substr(0, blank))) return command;
    command = blank == std::string_view::npos ? std::string_view() : command.substr(blank + 1);
  }
}

std::string_view shellProgramName(std::string_view command) {
  command = withoutLeadingAssignments(command);
  // Words are separated by single blanks: "a  b" has an empty second word.
  size_t blank = command.find(' ');
  std::string_view base = command.substr(0, blank);
  if (base == "exec" && blank != std::string_view::npos) {
    std::string_view second = command.substr(blank + 1);
    second = second.substr(0, second.find(' '));
    size_t from = second.find_first_not_of("'\"");
    size_t to = second.find_last_not_of("'\"");
    base = from == std::string_view::npos ? std::string_view() : second.substr(from, to - from + 1);
  }
  return pathBase(base);
}

}  // namespace gl
