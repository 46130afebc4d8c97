// The fault guard every long-lived thread and task runs under. A fault (an
// exception escaping the task) is logged with the routine's name; the
// thread goes on with its next task instead of taking the daemon down.
#pragma once

#include <functional>
#include <string_view>

namespace gl {

void runGuarded(std::string_view routine, const std::function<void()>& task);

}  // namespace gl
