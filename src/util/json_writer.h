// A small streaming JSON writer that appends to a std::string.
//
// Texts are escaped the way the backend's encoder expects: the quote,
// backslash and control characters, '<', '>' and '&' as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, and every byte that is not valid UTF-8 as \ufffd.
// Numbers: integers in decimal; floats in their shortest round-trip form,
// with exponent form below 1e-6 and from 1e21 on. NaN and infinities cannot
// be written: they are written as 0 and clear ok().
//
// Commas are placed automatically: call key() before each member value of an
// object, and nothing extra between array elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gl::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k);
  void string(std::string_view v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // A value that is already JSON text; written unchanged.
  void raw(std::string_view json);

  // Shorthands for one member of an object.
  void field(std::string_view k, std::string_view v) { key(k); string(v); }
  void field(std::string_view k, const char* v) { key(k); string(v); }
  void field(std::string_view k, const std::string& v) { key(k); string(v); }
  void field(std::string_view k, bool v) { key(k); boolean(v); }
  void field(std::string_view k, int v) { key(k); integer(v); }
  void field(std::string_view k, long v) { key(k); integer(v); }
  void field(std::string_view k, long long v) { key(k); integer(v); }
  void field(std::string_view k, unsigned v) { key(k); uinteger(v); }
  void field(std::string_view k, unsigned long v) { key(k); uinteger(v); }
  void field(std::string_view k, unsigned long long v) { key(k); uinteger(v); }
  void field(std::string_view k, double v) { key(k); number(v); }

  bool ok() const { return ok_; }
  std::string& out() { return out_; }

 private:
  void open(char c) {
    comma();
    out_ += c;
    needComma_ = false;
  }
  void close(char c) {
    out_ += c;
    needComma_ = true;
  }
  void comma() {
    if (needComma_) out_ += ',';
  }

  std::string& out_;
  bool needComma_ = false;
  bool ok_ = true;
};

// Appends s as a quoted and escaped JSON string.
void appendString(std::string& out, std::string_view s);

// Appends a float in the encoder's form (see above); false for NaN/Inf.
bool appendNumber(std::string& out, double v);

}  // namespace gl::json
