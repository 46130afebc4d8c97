/*
 * Drives the claim of partner API keys with a sender that records requests instead of sending
 * them. The tests fill a KeyLists, call claimPartnerApiKeys and read back the recorded request and
 * the claimed list. A successful send replaces the claimed list and a failed one leaves it, and
 * partnerClaimDue then tells whether a claim is still open.
 */
#include "app/partner_claim.h"

#include <gtest/gtest.h>

#include "log_tap.h"

namespace gl {
namespace {

constexpr std::string_view kClaimKey = "0123456789abcdef";

struct Sent {
  std::string body, path, headerName, headerValue;
};

// The function from fn() holds a pointer to this object, so the FakeSend must outlive it. A
// default result counts as success; a test sets an error to make the send fail.
struct FakeSend {
  std::vector<Sent> sent;
  Status result;
  ClaimSend fn() {
    return [this](std::string body, std::string_view path, std::string_view name, std::string_view value) {
      sent.push_back({std::move(body), std::string(path), std::string(name), std::string(value)});
      return result;
    };
  }
};

TEST(PartnerClaim, EmptyListSendsNothing) {
  KeyLists keys;
  FakeSend send;
  EXPECT_TRUE(claimPartnerApiKeys({}, keys, kClaimKey, send.fn()).has_value());
  EXPECT_TRUE(send.sent.empty());
}

TEST(PartnerClaim, SuccessStoresTheClaimedList) {
  KeyLists keys;
  keys.setApiKeys({"glmA0123456789abcdefghijKL1a2b3c", "0123456789abcdefXYZ"});
  FakeSend send;
  apptest::LogTap tap;
  ASSERT_TRUE(claimPartnerApiKeys(keys.apiKeys(), keys, kClaimKey, send.fn()).has_value());
  ASSERT_EQ(send.sent.size(), 1u);
  EXPECT_EQ(send.sent[0].body, R"({"api_keys":["glmA0123456789abcdefghijKL1a2b3c","0123456789abcdefXYZ"]})");
  EXPECT_EQ(send.sent[0].path, "/api/daemon-partner-claims");
  EXPECT_EQ(send.sent[0].headerName, "X-Profiler-PartnerClaimKey");
  EXPECT_EQ(send.sent[0].headerValue, kClaimKey);
  EXPECT_EQ(keys.claimedApiKeys(), keys.apiKeys());
  EXPECT_FALSE(partnerClaimDue(kClaimKey, keys));
  // The request carries the full keys, but the log shows just their last six characters, plus the
  // first four for the key that starts with glmA.
  EXPECT_TRUE(tap.has(
      R"(Attempt to Claim API Keys: {ApiKeys:[glmA***1a2b3c ***defXYZ]} '{"api_keys":["glmA***1a2b3c","***defXYZ"]}')"));
  EXPECT_EQ(tap.text().find("0123456789abcdefghij"), std::string::npos);
}

TEST(PartnerClaim, FailureKeepsTheOldList) {
  KeyLists keys;
  keys.setClaimedApiKeys({"a0123456789abcdef"});
  keys.setApiKeys({"a0123456789abcdef", "b0123456789abcdef"});
  FakeSend send;
  send.result = fail("HTTP Error Status Code 403 at path /api/daemon-partner-claims");
  auto st = claimPartnerApiKeys(keys.apiKeys(), keys, kClaimKey, send.fn());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message, "HTTP Error Status Code 403 at path /api/daemon-partner-claims");
  EXPECT_EQ(keys.claimedApiKeys(), std::vector<std::string>{"a0123456789abcdef"});
  // The kept list lacks the b key, so the claim stays due.
  EXPECT_TRUE(partnerClaimDue(kClaimKey, keys));
}

TEST(PartnerClaim, DueOnlyWithSixteenCharacterKey) {
  KeyLists keys;
  keys.setApiKeys({"a0123456789abcdef"});
  // The key is unclaimed here, so the length of the claim key alone decides.
  EXPECT_FALSE(partnerClaimDue(std::string(15, 'k'), keys));
  EXPECT_TRUE(partnerClaimDue(std::string(16, 'k'), keys));
  EXPECT_FALSE(partnerClaimDue(std::string(17, 'k'), keys));
  keys.setClaimedApiKeys({"a0123456789abcdef"});
  EXPECT_FALSE(partnerClaimDue(std::string(16, 'k'), keys));
}

}  // namespace
}  // namespace gl
