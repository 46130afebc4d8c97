// The program of a shell command line, as the privacy filters name it when
// they drop a command's arguments (which may carry passwords): the first
// word, or after a leading "exec" the second one with its quotes trimmed,
// reduced to the last element of its path. Leading variable assignments
// ("PGPASSWORD=x psql ...") are skipped: they are not the program and may
// hold a secret. "/usr/bin/mysqldump -p x db" gives "mysqldump"; "exec 'php'
// s.php" gives "php"; "exec" alone gives "exec"; an empty command gives ".".
#pragma once

#include <string_view>

namespace gl {

std::string_view shellProgramName(std::string_view command);

// The command line without its leading NAME=value words (NAME a shell
// variable name: a letter or "_", then letters, digits or "_").
std::string_view withoutLeadingAssignments(std::string_view command);

// Whether `word` has the form NAME=value of a shell variable assignment.
bool isShellAssignment(std::string_view word);

// The last element of a slash-separated path: trailing slashes ignored, "."
// for an empty path, "/" for a path of slashes only.
std::string_view pathBase(std::string_view path);

}  // namespace gl
