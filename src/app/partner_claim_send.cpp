// The partner claim through the process's HTTP sender. Kept apart from
// partner_claim.cpp so code that brings its own send does not link the
// sender.
#include "app/partner_claim.h"

#include "base/config.h"
#include "transport/http_sender.h"

namespace gl {

Status claimPartnerApiKeys(const std::vector<std::string>& apiKeys, KeyLists& keys) {
  return claimPartnerApiKeys(apiKeys, keys, conf.PartnerClaimKey,
                             [](std::string body, std::string_view path, std::string_view name,
                                std::string_view value) -> Status {
                               if (sender == nullptr) return fail("no HTTP sender");
                               HttpHeaders headers{{std::string(name), std::string(value)}};
                               auto outcome = sender->send(std::move(body), path, headers);
                               if (!outcome) return Unexpected<Error>(outcome.error().toError());
                               return {};
                             });
}

}  // namespace gl
