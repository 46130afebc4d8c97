// The drop counters as the heartbeat and the debug section show them.
#include <gtest/gtest.h>

#include "base/debug_info.h"
#include "util/json_writer.h"

namespace gl {
namespace {

TEST(DropCounts, HeartbeatNamesOnlyTheReasonsThatDropped) {
  DropCounts d;
  EXPECT_EQ(droppedSummary(d), "") << "nothing dropped: no line";
  d.RetryDroppedForAge = 2;
  d.MetricsQueueFull = 1;
  d.DiscardedProfiles = 7;
  EXPECT_EQ(droppedSummary(d),
            "Dropped since startup: 2 requests too old to retry, 1 StatsD values (queue full), 7 traces discarded by "
            "sampling");
}

TEST(DropCounts, DebugSectionKeys) {
  DropCounts d;
  d.RetryDroppedForRoom = 1;
  d.RetryDroppedForAge = 2;
  d.RetryRefusedTooLarge = 3;
  d.RetryDroppedAfterMaxRetries = 4;
  d.TraceUploadsTooLarge = 5;
  d.ProfileUploadsSkipped = 6;
  d.MetricsQueueFull = 7;
  d.SubmissionsDropped = 8;
  d.DiscardedProfiles = 99;  // has its own key in the debug section already
  std::string out;
  json::Writer w(out);
  writeJson(w, d);
  EXPECT_EQ(out, R"({"retry_buffer_full":1,"retry_too_old":2,"retry_too_large":3,"retry_exhausted":4,)"
                 R"("traces_too_large":5,"uploads_skipped":6,"statsd_queue_full":7,"submissions_dropped":8})");
}

}  // namespace
}  // namespace gl
