#include "trace/debug_log.h"

#include "core/config.h"
#include "core/log.h"
#include "trace/profile.h"

namespace gl {

void debugLogProfile(std::string_view word, const Profile& p) {
  if (!conf.Debug) return;
  logLine("%s log profile (spans %d, calls %d, vars %d, tid %s, rid %d, pid %d, sid %s, op %s).\n", word,
          p.Spans.size(), p.Callgraph.size(), p.Variables.size(), p.TraceId, p.RootTraceId, p.ParentTraceId,
          p.ParentSpanId, p.Operation);
}

}  // namespace gl
