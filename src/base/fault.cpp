#include "base/fault.h"

#include <exception>

#include "base/log.h"

namespace gl {

void runGuarded(std::string_view routine, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logLine("Recovered from panic in %s: %s", routine, e.what());
  } catch (...) {
    logLine("Recovered from panic in %s: unknown fault", routine);
  }
}

}  // namespace gl
