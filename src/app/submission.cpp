// Placeholder definitions until the submission cycle lands.
#include "app/submission.h"

namespace gl {

std::atomic<uint32_t> talkedHomeYet{0};
std::atomic<uint32_t> requestsThisMinute{0};
std::atomic<int64_t> traceBatchSizeAdjustment{0};

}  // namespace gl
