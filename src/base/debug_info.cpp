#include "base/debug_info.h"

namespace gl {

DaemonDebugInfo debugInfo;

void DaemonDebugInfo::countDecodeFailure() {
  add(JsonUnmarshallingErrors);
  add(JsonSocketErrors);
  add(RecentJsonUnmarshallingErrors);
  add(RecentJsonSocketErrors);
}

void DaemonDebugInfo::countEncodeFailure() {
  add(JsonMarshallingErrors);
  add(RecentJsonMarshallingErrors);
}

}  // namespace gl
