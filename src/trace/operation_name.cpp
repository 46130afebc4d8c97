// How an operation name is cleaned: a query after "?" goes, and so do NUL
// bytes around the name.
#include "trace/operation_name.h"

namespace gl {

std::string cleanOperationName(std::string_view op) {
  size_t q = op.find('?');
  if (q != std::string_view::npos && q > 0) op = op.substr(0, q);
  size_t first = op.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  size_t last = op.find_last_not_of('\0');
  return std::string(op.substr(first, last - first + 1));
}

}  // namespace gl
