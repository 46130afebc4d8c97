#include "trace/url_filter.h"

#include <re2/re2.h>

namespace gl {

std::string filteredPath(std::string_view path) {
  // A segment: "/", characters other than "/" (escapes included), "@" or
  // "%40", the rest of the segment.
  static const RE2* replaceEmail = new RE2("(/[^/]+(%40|@)[^/]*)");
  std::string out(path.substr(0, path.find('?')));
  RE2::GlobalReplace(&out, *replaceEmail, "/{email}");
  return out;
}

}  // namespace gl
