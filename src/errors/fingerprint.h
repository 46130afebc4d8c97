// Error fingerprints: the key under which occurrences of one problem are
// aggregated. A fingerprint is "1_" and the lower-case hexadecimal MD5 of
// pieces of the error chosen by its level:
//
//   deprecated        the message ("php:float-conversion" for implicit
//                     float conversions)
//   notice, warning   the file's last two path elements and the line, or
//                     the message when there is no file
//   other levels      fixed texts for memory, time-out, Doctrine and Predis
//                     failures; else the extra details (a slow query's
//                     columns), the type, and the functions of the trace
//                     (a slow query: the type, or the message, and
//                     "slowsql")
//
// Where no rule gives input, the fingerprint stays as it was (usually
// empty) and the error is aggregated by its source instead.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace gl::errors {

void computeFingerprint(Error& e);

// "1_" and the MD5 of `text` in lower-case hexadecimal.
std::string fingerprintOf(std::string_view text);

}  // namespace gl::errors
