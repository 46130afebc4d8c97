// The formatter behind `sprintf`/`vformat`: walks the format text, parses
// each verb's flags, width and precision into a `Spec`, and prints the
// matching `FmtArg`; a wrong or missing argument prints as %!verb(...) rather
// than failing. Also `quote` (%q) and the shortest round-trip float form.

#include "util/printf.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "util/number_format.h"
#include "util/utf8.h"

namespace gl {
namespace {

struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

void pad(std::string& out, std::string_view body, const Spec& sp) {
  int fill = sp.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
    return;
  }
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out += body[0];
    out.append(fill, '0');
    out += body.substr(1);
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out += body;
  }
}

std::string kindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Custom: return "record";
  }
  return "?";
}

void defaultForm(std::string& out, const FmtArg& a, bool withNames) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: out += a.str(); break;
    case FmtArg::Kind::Int: out += fmt::format("{}", a.i()); break;
    case FmtArg::Kind::Uint: out += fmt::format("{}", a.u()); break;
    case FmtArg::Kind::Float: formatFloatV(out, a.f()); break;
    case FmtArg::Kind::Bool: out += a.u() ? "true" : "false"; break;
    case FmtArg::Kind::Custom: a.formatCustom(out, withNames); break;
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

void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  std::string body;
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
      defaultForm(body, a, sp.plus);
      break;
    case 's':
      if (a.kind() == K::Str || a.kind() == K::Custom) {
        defaultForm(body, a, false);
        if (sp.precision >= 0 && body.size() > static_cast<size_t>(sp.precision))
          body.resize(sp.precision);
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'd':
      if (a.kind() == K::Int) {
        body = sp.plus && a.i() >= 0 ? fmt::format("+{}", a.i()) : fmt::format("{}", a.i());
      } else if (a.kind() == K::Uint) {
        body = sp.plus ? fmt::format("+{}", a.u()) : fmt::format("{}", a.u());
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind() == K::Int) {
        int64_t v = a.i();
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        body = (v < 0 ? "-" : "") + (upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag));
      } else if (a.kind() == K::Uint) {
        body = upper ? fmt::format("{:X}", a.u()) : fmt::format("{:x}", a.u());
      } else if (a.kind() == K::Str) {
        for (unsigned char c : a.str()) body += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    }
    case 't':
      if (a.kind() != K::Bool) {
        badVerb(out, verb, a);
        return;
      }
      body = a.u() ? "true" : "false";
      break;
    case 'q':
      if (a.kind() == K::Str) {
        body = quote(a.str());
      } else if (a.kind() == K::Custom) {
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
      if (a.kind() == K::Float) v = a.f();
      else if (a.kind() == K::Int) v = static_cast<double>(a.i());
      else if (a.kind() == K::Uint) v = static_cast<double>(a.u());
      else {
        badVerb(out, verb, a);
        return;
      }
      if ((verb == 'g' && sp.precision < 0) || !std::isfinite(v)) {
        formatFloatV(body, v);  // also "+Inf", "-Inf" and "NaN" whatever the verb
      } else {
        int prec = sp.precision < 0 ? 6 : sp.precision;
        char buf[512];
        char f[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
        std::snprintf(buf, sizeof buf, f, prec, v);
        body = buf;
        if (sp.plus && v >= 0) body.insert(body.begin(), '+');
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
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '+') sp.plus = true;
      else if (f == '-') sp.minus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      if (sp.width > 4096) sp.width = 4096;
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.precision = sp.precision * 10 + (format[i] - '0');
        if (sp.precision > 400) sp.precision = 400;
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
    formatOne(out, verb, sp, *next++);
  }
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
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  DecimalDigits d = shortestDigits(v);
  int x = d.point - 1;
  if (x < -4 || x >= 6) appendExponent(out, d, 2);
  else appendFixed(out, d);
}

}  // namespace gl
