// The daemon's plain error value: a message text. Operations return
// gl::Result<T> (an Expected with this error); the caller logs and drops the
// item. Errors that callers branch on have types of their own where needed.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace gl {

struct Error {
  std::string Message;

  Error() = default;
  explicit Error(std::string m) : Message(std::move(m)) {}
  const std::string& text() const { return Message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = Expected<T, Error>;

// Status is the result of an operation that yields nothing but may fail.
using Status = Expected<void, Error>;

inline Unexpected<Error> fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}

}  // namespace gl
