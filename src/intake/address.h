// Bind addresses: "host:port" (TCP) or a Unix socket path.
#pragma once

#include <string_view>

#include "util/error.h"

namespace gl {

// True when the address contains ":" and the text after its last ":" is a
// decimal integer (an optional sign, then digits): a TCP address.
bool isIpAddressAndPort(std::string_view address);

// For a Unix socket path: removes whatever exists at the path (a stale
// socket from an earlier run, or anything else). Nothing for TCP addresses.
Status cleanupDeadSocket(std::string_view address);

}  // namespace gl
