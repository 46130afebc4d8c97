// API keys never reach a log line in full. The dry-run dump of a payload
// shows every key the request is known to carry in its anonymized form.
#pragma once

#include <string>
#include <string_view>

#include "transport/http_sender.h"

namespace gl {

// `payload` with these replaced by anonymizeApiKey: the "X-Profiler-Key"
// header's value, the names of multipart fields (other than "metadata"),
// and every text shaped like a prefixed API key.
std::string redactApiKeys(std::string_view payload, const HttpHeaders& headers);

}  // namespace gl
