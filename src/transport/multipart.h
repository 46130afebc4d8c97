// generateMultipartBody: the multipart/form-data bodies (RFC 7578) of the
// measurement and trace submissions.
//
// metadata + parts -> "--<boundary>" framed fields: first "metadata" with the
// metadata unchanged, then one field per part, named by its key, holding the
// part's bytes (encode'd when `encode` is set) -> final boundary line.
// Each field carries only a "Content-Disposition: form-data; name="<name>""
// header; a backslash or quote in a name is escaped with a backslash. A part
// whose name would break the framing (a control character such as CR or LF)
// is logged to the sender's log and left out; the rest is still sent.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace gl {

struct MultipartBody {
  std::string Body;
  std::string ContentType;  // "multipart/form-data; boundary=<boundary>"
};

using MultipartParts = std::map<std::string, std::string>;

// With a fresh boundary of 30 random bytes written as 60 lower-case hex digits.
MultipartBody generateMultipartBody(std::string_view metadata, const MultipartParts& parts, bool encodeParts);

// With the given boundary (tests use a fixed one).
MultipartBody generateMultipartBody(std::string_view metadata, const MultipartParts& parts, bool encodeParts,
                                    std::string_view boundary);

// 60 lower-case hexadecimal digits from 30 random bytes.
std::string randomBoundary();

}  // namespace gl
