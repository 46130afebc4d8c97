// The shortened form in which every log line names an API key. Keys never
// appear in a log line in full.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gl {

// The three-character vendor prefix of API keys in the prefixed form.
inline constexpr std::string_view kApiKeyPrefix = "glm";

// Prefixed keys ("glm", a type letter A-Z, 22 ASCII letters or digits, 6
// lower-case hex checksum digits) keep their first four characters and the
// checksum: "glmA***1a2b3c". Other keys: "API_KEY_MISSING" (empty),
// "API_KEY_TO_SHORT" (< 16), "***" + last 6 (16-32), "API_KEY_TO_LONG".
std::string anonymizeApiKey(std::string_view apiKey);

// `text` with every API key in it replaced by its anonymized form: each
// occurrence of a `knownKeys` entry of 8 or more characters (scanning from
// the left, the longest key where several start at one place), then every
// 32-character run of the prefixed form that stands on its own (no ASCII
// letter or digit directly before or after). For log lines that quote
// bodies exchanged with the backend. Two passes over the text, whatever the
// number of keys.
std::string anonymizeApiKeysInText(std::string_view text, const std::vector<std::string>& knownKeys = {});

}  // namespace gl
