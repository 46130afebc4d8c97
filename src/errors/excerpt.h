// Source excerpts for error locations: a few lines of PHP around a file and
// line named by an error, with every string literal and comment blanked, so
// that the excerpt shows the code's shape without carrying data.
//
//   getErrorTraceCode("/srv/app/src/Repo.php", 42, 5)
//     -> "\n..." the lines 37 to 47, joined by line feeds
//
// The window holds the lines from line - context to line + context; every
// line but the one numbered line - context is preceded by a line feed, so an
// excerpt whose window starts before the file's first line starts with one.
// A line with a heredoc ("<<<") or an odd number of single or double quotes
// suppresses the whole excerpt (a string could run across lines), and so
// does a line that keeps a quote once its quoted runs are blanked (a quote
// inside a string of the other kind evens the counts). Quoted runs become
// "...", and "//", "#" and block comments become "[...]".
//
// The file names come from traces, which any local process may send, so a
// file is read only when it can be a PHP source: an absolute path whose
// name ends in ".php", ".phtml", ".inc" or ".module", a regular file, not a
// symbolic link itself (PHP reports files with their links resolved). Other
// names, devices, pipes and unreadable files give no excerpt. Reading stops
// after the window; a line longer than 64 KiB ends it early. The file is
// closed on every way out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gl::errors {

// The excerpt of `file` around `line`, or "" (empty name, line 0, a file
// that may not or cannot be read, an unbalanced quote or heredoc).
std::string getErrorTraceCode(std::string_view file, int64_t line, int64_t context);

// The same excerpt of a source text already in memory (same line rules).
std::string errorTraceCodeOfText(std::string_view source, int64_t line, int64_t context);

// Whether a file name is one the excerpt reader opens at all.
bool isExcerptSource(std::string_view file);

}  // namespace gl::errors
