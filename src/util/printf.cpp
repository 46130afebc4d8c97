// How a log text is formatted: vformat() copies the text up to each '%',
// reads the flags, width and precision (both capped, so a hostile format
// cannot ask for megabytes of padding) and the verb, and formats the next
// argument with formatOne(), which dispatches on the argument's kind and
// the verb. Problems are written into the output instead of failing:
// "%!d(string=x)" for a verb that does not fit, "%!d(MISSING)" for a
// missing argument, "%!(EXTRA ...)" for arguments left over. %q quotes with
// escapes for control and non-printable characters and invalid UTF-8 bytes;
// %v prints floats in the shortest form that reads back the same.
#include "util/printf.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "util/number_format.h"
#include "util/utf8.h"

namespace gl {
namespace {

// Builds one string from a format and its typed arguments in a single left-to-right pass. Each
// directive gets a fresh Spec, so no flag or width carries over to the next one. vformat() fills
// it and hands it with the next argument to formatOne(), which builds the text apart and sends it
// through pad(). Mismatch reports go straight to the output and so are never padded. The plain
// form of a value, from defaultForm(), serves %v as well as the reports and the list of leftover
// arguments.
struct Spec {
  bool Plus = false, Minus = false, Sharp = false, Zero = false, Space = false;
  int Width = -1;
  int Precision = -1;
};

// Width is a minimum counted in bytes: a longer body is written whole, never cut. Minus is tested
// first, so it wins over Zero and fills with blanks on the right.
void pad(std::string& out, std::string_view body, const Spec& sp) {
  int fill = sp.Width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
    return;
  }
  if (sp.Minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.Zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // The sign goes out before the zeros, so "-42" at width 6 becomes "-00042" and not "000-42".
    out += body[0];
    out.append(fill, '0');
    out += body.substr(1);
  } else {
    out.append(fill, sp.Zero ? '0' : ' ');
    out += body;
  }
}

std::string kindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kStr: return "string";
    case FmtArg::Kind::kInt: return "int";
    case FmtArg::Kind::kUint: return "uint";
    case FmtArg::Kind::kFloat: return "float64";
    case FmtArg::Kind::kBool: return "bool";
    case FmtArg::Kind::kCustom: return "record";
  }
  return "?";
}

// Appends without clearing, so callers can write a prefix first. withNames matters only to custom
// records.
void defaultForm(std::string& out, const FmtArg& a, bool withNames) {
  switch (a.kind()) {
    case FmtArg::Kind::kStr: out += a.str(); break;
    case FmtArg::Kind::kInt: out += fmt::format("{}", a.i()); break;
    case FmtArg::Kind::kUint: out += fmt::format("{}", a.u()); break;
    case FmtArg::Kind::kFloat: formatFloatV(out, a.f()); break;
    // FmtArg keeps a bool in its unsigned slot, which is why u() is read here.
    case FmtArg::Kind::kBool: out += a.u() ? "true" : "false"; break;
    case FmtArg::Kind::kCustom: a.formatCustom(out, withNames); break;
  }
}

void badVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += kindName(a);
  out += '=';
  defaultForm(out, a, false);
  out += ')';
}

// The body is kept apart from out because the precision cut, the inserted plus sign and the
// padding must touch this argument's text alone.
void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  std::string body;
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
      defaultForm(body, a, sp.Plus);
      break;
    case 's':
      if (a.kind() == K::kStr || a.kind() == K::kCustom) {
        defaultForm(body, a, false);
        if (sp.Precision >= 0 && body.size() > static_cast<size_t>(sp.Precision))
          body.resize(sp.Precision);
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'd':
      if (a.kind() == K::kInt) {
        body = sp.Plus && a.i() >= 0 ? fmt::format("+{}", a.i()) : fmt::format("{}", a.i());
      } else if (a.kind() == K::kUint) {
        body = sp.Plus ? fmt::format("+{}", a.u()) : fmt::format("{}", a.u());
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind() == K::kInt) {
        int64_t v = a.i();
        // Negating after the cast to unsigned keeps the lowest int64 defined, since its magnitude
        // does not fit in int64. -255 gives 255 here and prints as "-ff".
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        body = (v < 0 ? "-" : "") + (upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag));
      } else if (a.kind() == K::kUint) {
        body = upper ? fmt::format("{:X}", a.u()) : fmt::format("{:x}", a.u());
      } else if (a.kind() == K::kStr) {
        // Two digits per byte, zero-filled, so byte boundaries stay visible: "hi" gives 6869 and a
        // newline 0a.
        for (unsigned char c : a.str()) body += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    }
    case 't':
      if (a.kind() != K::kBool) {
        badVerb(out, verb, a);
        return;
      }
      body = a.u() ? "true" : "false";
      break;
    case 'q':
      if (a.kind() == K::kStr) {
        body = quote(a.str());
      } else if (a.kind() == K::kCustom) {
        // The record prints itself into tmp first, so that quote() escapes its whole text as one
        // string.
        std::string tmp;
        a.formatCustom(tmp, false);
        body = quote(tmp);
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v;
      if (a.kind() == K::kFloat) v = a.f();
      else if (a.kind() == K::kInt) v = static_cast<double>(a.i());
      else if (a.kind() == K::kUint) v = static_cast<double>(a.u());
      else {
        badVerb(out, verb, a);
        return;
      }
      // %g uses the shortest form only when no precision was given; "%.3g" goes through snprintf
      // below.
      if ((verb == 'g' && sp.Precision < 0) || !std::isfinite(v)) {
        formatFloatV(body, v);  // also "+Inf", "-Inf" and "NaN" whatever the verb
      } else {
        int prec = sp.Precision < 0 ? 6 : sp.Precision;
        char buf[512];
        // The star takes the precision from prec, so one short format serves all these verbs.
        char f[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
        std::snprintf(buf, sizeof buf, f, prec, v);
        body = buf;
        if (sp.Plus && v >= 0) body.insert(body.begin(), '+');
      }
      break;
    }
    default:
      out += "%!";
      out += verb;
      out += '(';
      out += kindName(a);
      out += '=';
      defaultForm(out, a, false);
      out += ')';
      return;
  }
  pad(out, body, sp);
}

}  // namespace

std::string vformat(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FmtArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    // Flags are read before the width, so the 0 in "%05d" sets Zero and only the 5 becomes the
    // width.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') sp.Plus = true;
      else if (f == '-') sp.Minus = true;
      else if (f == '#') sp.Sharp = true;
      else if (f == '0') sp.Zero = true;
      else if (f == ' ') sp.Space = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.Width = (sp.Width < 0 ? 0 : sp.Width) * 10 + (format[i] - '0');
      // Capping after each digit, not at the end, keeps the next multiplication by ten from
      // overflowing however many digits follow.
      if (sp.Width > 4096) sp.Width = 4096;
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits after it means precision 0, not the default: "%.f" prints 2.7 as 3.
      sp.Precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.Precision = sp.Precision * 10 + (format[i] - '0');
        if (sp.Precision > 400) sp.Precision = 400;
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, so later verbs still meet their
    // own arguments.
    formatOne(out, verb, sp, *next++);
  }
  // Also reached after a NOVERB break: "5%" with the argument 1 gives "5%!(NOVERB)%!(EXTRA
  // int=1)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += kindName(*next);
      out += '=';
      defaultForm(out, *next, false);
    }
    out += ')';
  }
  return out;
}

// Steps through ASCII byte by byte and through other characters as whole UTF-8 sequences.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = utf8::validSequenceLength(s.substr(i));
    // Only this one byte is escaped, and the scan resumes right after it, so a valid character
    // that follows a broken one is kept.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    char32_t cp = utf8::decode(s.substr(i, len));
    if (!utf8::isPrintable(cp)) {
      if (cp <= 0xFFFF) out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      else out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

void formatFloatV(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // This test holds for both zeros, so signbit tells them apart. Zero must be handled before
  // shortestDigits(), whose result is meant for non-zero values.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  DecimalDigits d = shortestDigits(v);
  // x is the exponent of the first digit. 123456 has x = 5 and stays fixed, while 1000000 has x =
  // 6 and prints as 1e+06; 0.0001 has x = -4 and stays fixed, while 0.00001 prints as 1e-05.
  int x = d.Point - 1;
  if (x < -4 || x >= 6) appendExponent(out, d, 2);
  else appendFixed(out, d);
}

}  // namespace gl
