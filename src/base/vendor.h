// The vendor's addresses and names in one place. Deployments that rebrand or
// run their own backend change them here (or, for the backend address and
// the partner claim key, with the CMake cache variables GL_DEFAULT_SERVER and
// GL_PARTNER_CLAIM_KEY).
#pragma once

#include <string_view>

namespace gl::vendor {

#ifndef GL_DEFAULT_SERVER
#define GL_DEFAULT_SERVER "https://ingest.gloamery.io"
#endif
#ifndef GL_PARTNER_CLAIM_KEY
#define GL_PARTNER_CLAIM_KEY ""
#endif

inline constexpr std::string_view kProductName = "Gloamery";
inline constexpr std::string_view kDefaultServer = GL_DEFAULT_SERVER;
// Backend hosts of the vendor's own ingestion service start with this text.
inline constexpr std::string_view kIngestHostPrefix = "ingest.gloamery.";
inline constexpr std::string_view kTroubleshootingUrl = "https://docs.gloamery.io/troubleshooting/daemon";
inline constexpr std::string_view kSupportEmail = "support@gloamery.io";
// The support article for a daemon that the backend slowed down to the
// 15-minute interval.
inline constexpr std::string_view kDisabledDaemonArticleUrl =
    "https://docs.gloamery.io/troubleshooting/daemon-disabled";
// The special hosting-partner claim key; empty unless the build sets it.
inline constexpr std::string_view kSpecialPartnerClaimKey = GL_PARTNER_CLAIM_KEY;

}  // namespace gl::vendor
