// Partner claims: request encoding, the anonymized log line, the send and
// the hand-over of the claimed list.
#include "app/partner_claim.h"

#include "base/api_key.h"
#include "base/log.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace gl {
namespace {

std::string encodeClaim(const std::vector<std::string>& keys) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("api_keys");
  w.beginArray();
  for (const auto& k : keys) w.string(k);
  w.endArray();
  w.endObject();
  return body;
}

}  // namespace

bool partnerClaimDue(std::string_view partnerClaimKey, const KeyLists& keys) {
  return partnerClaimKey.size() == 16 && keys.claimPending();
}

Status claimPartnerApiKeys(const std::vector<std::string>& apiKeys, KeyLists& keys,
                           std::string_view partnerClaimKey, const ClaimSend& send) {
  if (apiKeys.empty()) return {};

  std::string body = encodeClaim(apiKeys);
  std::vector<std::string> shown;
  shown.reserve(apiKeys.size());
  for (const auto& k : apiKeys) shown.push_back(anonymizeApiKey(k));
  logMsg(3, "Attempt to Claim API Keys: %+v '%s'", "{ApiKeys:[" + text::join(shown, " ") + "]}", encodeClaim(shown));

  if (auto st = send(std::move(body), kPartnerClaimPath, kPartnerClaimKeyHeader, partnerClaimKey); !st) return st;
  keys.setClaimedApiKeys(apiKeys);
  return {};
}

}  // namespace gl
