// The sender's failure counters: copied, reset, totalled and written as
// JSON for the payload's debug section.
#include "base/backend_errors.h"

#include "util/json_writer.h"

namespace gl {

namespace {

// Every access below is a relaxed atomic load, store or exchange, so one counter is never seen
// half written, but the four are handled one after another and a copy, sum or JSON object may mix
// moments while other threads add.
uint32_t loadCounter(const std::atomic<uint32_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

// The copy constructor in the header delegates here, after the member initialisers have set the
// counters to 0.
BackendErrors& BackendErrors::operator=(const BackendErrors& o) {
  Timeouts.store(loadCounter(o.Timeouts), std::memory_order_relaxed);
  ConnectionErrors.store(loadCounter(o.ConnectionErrors), std::memory_order_relaxed);
  ServerErrors.store(loadCounter(o.ServerErrors), std::memory_order_relaxed);
  ClientErrors.store(loadCounter(o.ClientErrors), std::memory_order_relaxed);
  return *this;
}

// The exchanged-out values are discarded, so a caller that still needs them must copy the struct
// first.
void BackendErrors::reset() {
  Timeouts.exchange(0, std::memory_order_relaxed);
  ConnectionErrors.exchange(0, std::memory_order_relaxed);
  ServerErrors.exchange(0, std::memory_order_relaxed);
  ClientErrors.exchange(0, std::memory_order_relaxed);
}

// The sum is unsigned 32-bit and wraps past 4294967295.
uint32_t BackendErrors::total() const {
  return loadCounter(Timeouts) + loadCounter(ConnectionErrors) + loadCounter(ServerErrors) +
         loadCounter(ClientErrors);
}

void writeJson(json::Writer& w, const BackendErrors& e) {
  w.beginObject();
  w.field("timeouts", loadCounter(e.Timeouts));
  w.field("connection_errors", loadCounter(e.ConnectionErrors));
  w.field("server_errors", loadCounter(e.ServerErrors));
  w.field("client_errors", loadCounter(e.ClientErrors));
  w.endObject();
}

}  // namespace gl
