// maskLiterals: a statement for a log line when it could not be parsed.
// Every number and quoted string (terminated or not) becomes "?" and
// comments are dropped; everything else is copied as scanned. Nothing is
// cut short, so the text keeps its shape for debugging, and no literal is
// left whichever quoting convention the statement was written in.
#pragma once

#include <string>
#include <string_view>

namespace gl::sql {

std::string maskLiterals(std::string_view statement);

}  // namespace gl::sql
