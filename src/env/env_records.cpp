// JSON writers of the environment records.
#include "env/env_records.h"

namespace gl {

void writeJson(json::Writer& w, const PhpProcessGroup& g) {
  w.beginObject();
  w.field("identifier", g.Identifier);
  w.field("php_version", g.PhpVersion);
  w.field("name", g.Name);
  w.field("type", static_cast<long long>(g.Type));
  w.endObject();
}

void writeJson(json::Writer& w, const PhpProcessGroupInfo& info) {
  w.beginObject();
  w.key("process_group");
  if (info.ProcessGroup) {
    writeJson(w, *info.ProcessGroup);
  } else {
    w.null();
  }
  w.key("phpinfo");
  writeJson(w, info.PhpInfo);
  w.field("requests", static_cast<unsigned>(info.Requests));
  w.endObject();
}

void writeJson(json::Writer& w, const ObservationChange& c) {
  w.beginObject();
  w.field("state", static_cast<int>(c.State));
  w.field("origin", c.ServerName);
  w.field("type", c.Type);
  if (!c.Value.empty()) w.field("value", c.Value);
  w.endObject();
}

}  // namespace gl
