// A small printf-style formatter for the daemon's log texts. The texts use
// the verbs %s %d %t %q %v %+v %x %f (with flags, width and precision) and %%;
// arguments are type-checked at the call site by converting each one into a
// FmtArg. Records print themselves for %v / %+v through an ADL hook:
//
//   void formatValue(std::string& out, const MyRecord& r, bool withNames);
//
// Mismatched or missing arguments never crash: they print as %!verb(...).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace gl {

template <class T>
void formatValue(std::string& out, const std::vector<T>& list, bool withNames);

template <class T>
concept SelfFormatting = requires(std::string& out, const T& v) {
  formatValue(out, v, true);
};

class FmtArg {
 public:
  enum class Kind { kStr, kInt, kUint, kFloat, kBool, kCustom };

  FmtArg(const char* s) : kind_(Kind::kStr), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kStr), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kStr), s_(s) {}
  FmtArg(const Error& e) : kind_(Kind::kStr), s_(e.Message) {}
  FmtArg(bool b) : kind_(Kind::kBool) { u_ = b; }
  FmtArg(char c) : kind_(Kind::kInt) { i_ = c; }
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt) { i_ = v; }
  template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint) { u_ = v; }
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat) { f_ = static_cast<double>(v); }
  template <SelfFormatting T>
  FmtArg(const T& v) : kind_(Kind::kCustom), obj_(&v), custom_(&callFormat<T>) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  void formatCustom(std::string& out, bool withNames) const { custom_(out, obj_, withNames); }

 private:
  template <class T>
  static void callFormat(std::string& out, const void* p, bool withNames) {
    formatValue(out, *static_cast<const T*>(p), withNames);
  }

  Kind kind_;
  std::string_view s_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
  const void* obj_ = nullptr;
  void (*custom_)(std::string&, const void*, bool) = nullptr;
};

// Formats `format` with the given arguments.
std::string vformat(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  return vformat(format, {FmtArg(args)...});
}

// quote writes s as a double-quoted text: backslash escapes for the quote,
// backslash and control characters, \xNN for bytes that are not valid UTF-8.
std::string quote(std::string_view s);

// formatFloatV writes a number the way %v prints it: shortest round-trip
// digits, exponent form (1e+06) when the decimal exponent is below -4 or at
// least 6 — the %g rule with its default precision.
void formatFloatV(std::string& out, double v);

// Lists of values print as [a b c], like %v of a list.
template <class T>
void formatValue(std::string& out, const std::vector<T>& list, bool withNames) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    if constexpr (SelfFormatting<T>) {
      formatValue(out, list[i], withNames);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += std::string_view(list[i]);
    } else {
      out += vformat("%v", {FmtArg(list[i])});
    }
  }
  out += ']';
}

}  // namespace gl
