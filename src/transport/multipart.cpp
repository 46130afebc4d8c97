// Builds a multipart/form-data body in memory, field by field, the way the
// backend's form parser reads it: "--boundary" CRLF, the field's one header,
// a blank line, the content; a CRLF before every later boundary line; the
// closing "--boundary--" CRLF.
#include "transport/multipart.h"

#include <openssl/rand.h>

#include <random>

#include "base/api_key.h"
#include "base/log.h"
#include "transport/encode.h"
#include "util/error.h"

namespace gl {
namespace {

// A name goes into a quoted header parameter; CR, LF or another control
// character would end the header line or the part early, so such a name is
// refused instead of written.
Status checkFieldName(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      // Field names are API keys: never logged in full.
      return fail(sprintf("field name %s contains a control character", anonymizeApiKey(name)));
    }
  }
  return {};
}

void appendQuotedName(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

class FormWriter {
 public:
  FormWriter(std::string& out, std::string_view boundary) : out_(out), boundary_(boundary) {}

  Status startField(std::string_view name) {
    if (auto st = checkFieldName(name); !st) return st;
    if (started_) out_ += "\r\n";
    started_ = true;
    out_ += "--";
    out_ += boundary_;
    out_ += "\r\nContent-Disposition: form-data; name=";
    appendQuotedName(out_, name);
    out_ += "\r\n\r\n";
    return {};
  }

  void close() {
    if (started_) out_ += "\r\n";
    out_ += "--";
    out_ += boundary_;
    out_ += "--\r\n";
  }

 private:
  std::string& out_;
  std::string_view boundary_;
  bool started_ = false;
};

}  // namespace

std::string randomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The boundary only has to be absent from the content; a seeded
    // generator is good enough when the system's source fails.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(60);
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

MultipartBody generateMultipartBody(std::string_view metadata, const MultipartParts& parts, bool encodeParts,
                                    std::string_view boundary) {
  MultipartBody result;
  std::string& out = result.Body;
  size_t expected = metadata.size() + 200;
  for (const auto& [name, bytes] : parts) expected += name.size() + 120 + (encodeParts ? bytes.size() / 2 : bytes.size());
  out.reserve(expected);

  FormWriter form(out, boundary);
  (void)form.startField("metadata");
  out += metadata;
  for (const auto& [name, bytes] : parts) {
    if (auto st = form.startField(name); !st) {
      senderLogLine("Could not create field in multipart request: %s", st.error());
      continue;
    }
    if (encodeParts) {
      encode(out, bytes);
    } else {
      out += bytes;
    }
  }
  form.close();
  result.ContentType = "multipart/form-data; boundary=";
  result.ContentType += boundary;
  return result;
}

MultipartBody generateMultipartBody(std::string_view metadata, const MultipartParts& parts, bool encodeParts) {
  return generateMultipartBody(metadata, parts, encodeParts, randomBoundary());
}

}  // namespace gl
