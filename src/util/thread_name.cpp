#include "util/thread_name.h"

#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif

#include <string>

namespace gl {

void setThreadName(std::string_view name) {
  std::string cut(name.substr(0, 15));
#if defined(__linux__)
  pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__FreeBSD__)
  pthread_set_name_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace gl
