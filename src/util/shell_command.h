// The program of a shell command line, as the privacy filters name it when
// they drop a command's arguments (which may carry passwords): the first
// word, or after a leading "exec" the second one with its quotes trimmed,
// reduced to the last element of its path. "/usr/bin/mysqldump -p x db"
// gives "mysqldump"; "exec 'php' s.php" gives "php"; "exec" alone gives
// "exec"; an empty command gives ".".
#pragma once

#include <string_view>

namespace gl {

std::string_view shellProgramName(std::string_view command);

// The last element of a slash-separated path: trailing slashes ignored, "."
// for an empty path, "/" for a path of slashes only.
std::string_view pathBase(std::string_view path);

}  // namespace gl
