// gl::Expected<T, E> is std::expected where the standard library offers it
// (GCC 12) and a small implementation of the same interface elsewhere
// (clang with libstdc++ 12 hides <expected>). Code uses gl::Expected and
// gl::Unexpected only, so both builds compile the same sources.
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <type_traits>

#if __has_include(<expected>)
#include <expected>
#endif

namespace gl {

#if defined(__cpp_lib_expected)

// The library's feature macro decides, not the mere presence of the header: <expected> can be
// included and still define nothing, and then the class templates below take over.
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;

#else

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};
// Lets callers write Unexpected(value.error()) without naming the type; a const Error& there
// deduces E as Error, so the wrapper holds its own copy.
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Excluding Expected itself keeps this forwarding constructor from capturing a copy of a
  // non-const Expected, which it would match better than the copy constructor does.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             std::is_constructible_v<T, U>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // The alternative is picked by index, not by type, so a result whose T and E are the same type
  // still tells failure from success.
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Test has_value() first: on a failed result std::get throws std::bad_variant_access, here and
  // in operator*, while dereferencing a failed std::expected is undefined.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, E> v_;
};

// With no value to keep, the optional error is the whole state: empty means success, so "return
// {};" reports success.
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : err_(std::in_place, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : err_(std::in_place, std::move(u).error()) {}
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  // Call only after a failure; on success this dereferences an empty optional, which is undefined.
  const E& error() const& { return *err_; }
  E& error() & { return *err_; }

 private:
  std::optional<E> err_;  // set on failure; E need not be default-constructible
};

#endif

}  // namespace gl
