// Partner claims: a hosting partner's daemon claims the API keys that the
// backend names in its configuration answers, so the partner's account owns
// them. The monitor loop starts a claim task after each answer while the
// claim is due; the task posts the keys and, on success, remembers them as
// claimed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/key_lists.h"
#include "util/error.h"

namespace gl {

// The request body: {"api_keys":[...]}.
struct PartnerClaimRequest {
  std::vector<std::string> ApiKeys;  // "api_keys"
};

inline constexpr std::string_view kPartnerClaimPath = "/api/daemon-partner-claims";
inline constexpr std::string_view kPartnerClaimKeyHeader = "X-Profiler-PartnerClaimKey";

// Posts `body` to `path` with one extra header; the error of a failed send.
using ClaimSend = std::function<Status(std::string body, std::string_view path, std::string_view headerName,
                                       std::string_view headerValue)>;

// True when a claim should start: the configured claim key is exactly 16
// characters long and fewer keys are claimed than the backend named.
bool partnerClaimDue(std::string_view partnerClaimKey, const KeyLists& keys);

// Claims `apiKeys` with `partnerClaimKey` through `send`. An empty list
// sends nothing. On success the list becomes `claimedApiKeys`; a failed
// send is given back and leaves the claimed list as it was.
Status claimPartnerApiKeys(const std::vector<std::string>& apiKeys, KeyLists& keys,
                           std::string_view partnerClaimKey, const ClaimSend& send);

// The same through the process's HTTP sender with conf.PartnerClaimKey.
Status claimPartnerApiKeys(const std::vector<std::string>& apiKeys, KeyLists& keys);

}  // namespace gl
