// computeFingerprint: the rules by level, in the order they are tried; the
// digest input is the concatenation of the pieces without separators.
#include "errors/fingerprint.h"

#include <openssl/evp.h>

#include "util/text.h"

namespace gl::errors {

namespace {

bool isNonCriticalError(std::string_view level) { return !level.empty() && level != "error"; }

// The last two elements of a slash-separated path, or the whole path when
// it has fewer than three.
std::string_view fileTail(std::string_view file) {
  size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  size_t before = file.rfind('/', last - 1);
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

// The function of a trace line without its arguments.
std::string_view functionName(std::string_view function) { return function.substr(0, function.find('(')); }

}  // namespace

std::string fingerprintOf(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "1_";
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void computeFingerprint(Error& e) {
  ErrorData& d = e.Error;
  const std::string_view type = d.Type ? std::string_view(*d.Type) : std::string_view();

  if (d.Level == "deprecated") {
    if (d.Message.empty()) return;
    d.Fingerprint = fingerprintOf(d.Message.starts_with("Implicit conversion from float") ? "php:float-conversion"
                                                                                          : d.Message);
    return;
  }
  if (d.Level == "notice" || d.Level == "warning") {
    if (!d.File.empty()) {
      d.Fingerprint = fingerprintOf(std::string(fileTail(d.File)) + std::to_string(d.Line));
    } else if (!d.Message.empty()) {
      d.Fingerprint = fingerprintOf(d.Message);
    }
    return;
  }

  if (!d.Fingerprint.empty() || d.Trace.empty()) return;
  if (d.Message.starts_with("Allowed memory size")) {
    d.Fingerprint = fingerprintOf("php:memory");
  } else if (text::contains(d.Message, "exceeded the timeout") || d.Message.starts_with("Maximum execution time")) {
    d.Fingerprint = fingerprintOf("php:timeout");
  } else if (type == "Doctrine\\DBAL\\Exception\\ConnectionLost") {
    d.Fingerprint = fingerprintOf("doctrine-dbal:connection-lost");
  } else if (type == "Doctrine\\DBAL\\Exception\\LockWaitTimeoutException") {
    d.Fingerprint = fingerprintOf("doctrine-dbal:lock-wait-timeout");
  } else if (type == "Predis\\Connection\\ConnectionException") {
    d.Fingerprint = fingerprintOf(d.Code.empty() || d.Code == "0" ? std::string(type) : std::string(type) + "_" + d.Code);
  } else {
    std::string input = d.FingerprintDetails;
    bool written = false;
    if (!type.empty() && (!isNonCriticalError(d.Level) || type != "Error")) {
      input += type;
      written = true;
    }
    if (d.Level == "slowsql") {
      if (!d.Type) input += d.Message;
      input += "slowsql";
      d.Fingerprint = fingerprintOf(input);
      return;
    }
    if (type == "RedisException" && (d.Message.starts_with("LOADING Redis is loading the dataset in memory") ||
                                     d.Message.starts_with("Redis server went away"))) {
      input += d.Message;
    } else {
      for (const ErrorTraceLine& line : d.Trace) {
        if (line.Function.empty()) continue;
        input += functionName(line.Function);
        written = true;
      }
    }
    if (written) d.Fingerprint = fingerprintOf(input);
  }
}

}  // namespace gl::errors
