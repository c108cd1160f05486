#include "app/printf.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace zem {
namespace {

// Go's 'g' with the shortest digits: plain decimal unless the exponent is
// below -4 or at least 6.
template <class F>
std::string GoShortest(F v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<F>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<F>::infinity()) return "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    size_t point = static_cast<size_t>(exp) + 1;
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0');
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return neg ? "-" + out : out;
}

std::string TypeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0:
      return "bool";
    case 1:
      return "int64";
    case 2:
      return "uint64";
    case 3:
      return "float32";
    case 4:
      return "float64";
    default:
      return "string";
  }
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct Flags {
  bool minus = false, plus = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

std::string Pad(std::string s, const Flags& fl, bool numeric) {
  if (fl.width < 0 || static_cast<int>(s.size()) >= fl.width) return s;
  size_t n = static_cast<size_t>(fl.width) - s.size();
  if (fl.minus) return s + std::string(n, ' ');
  if (fl.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

std::string Integer(const Arg::Value& v, const Flags& fl, bool hex) {
  std::string s;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (hex) {
      uint64_t u = *i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
      char b[32];
      std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(u));
      s = (*i < 0 ? "-" : "") + std::string(b);
    } else {
      s = std::to_string(*i);
    }
  } else {
    uint64_t u = std::get<uint64_t>(v);
    char b[32];
    std::snprintf(b, sizeof b, hex ? "%llx" : "%llu", static_cast<unsigned long long>(u));
    s = b;
  }
  if (fl.plus && s[0] != '-') s = "+" + s;
  return Pad(s, fl, true);
}

}  // namespace

std::string FloatText(double v) { return GoShortest(v); }
std::string FloatText(float v) { return GoShortest(v); }

std::string Arg::Default() const {
  switch (v_.index()) {
    case 0:
      return std::get<bool>(v_) ? "true" : "false";
    case 1:
      return std::to_string(std::get<int64_t>(v_));
    case 2:
      return std::to_string(std::get<uint64_t>(v_));
    case 3:
      return FloatText(std::get<float>(v_));
    case 4:
      return FloatText(std::get<double>(v_));
    default:
      return std::get<std::string>(v_);
  }
}

std::string Sprintf(std::string_view f, std::initializer_list<Arg> args) {
  std::vector<const Arg*> list;
  for (const Arg& a : args) list.push_back(&a);
  size_t next = 0;
  std::string out;
  out.reserve(f.size() + 16);
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Flags fl;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char flag = f[j];
      if (flag == '-')
        fl.minus = true;
      else if (flag == '+')
        fl.plus = true;
      else if (flag == '0')
        fl.zero = true;
      else if (flag == ' ')
        fl.space = true;
      else
        break;
    }
    if (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      fl.width = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') fl.width = fl.width * 10 + (f[j++] - '0');
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      fl.precision = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') fl.precision = fl.precision * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= list.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg::Value& v = list[next++]->value();
    bool is_int = v.index() == 1 || v.index() == 2;
    bool is_float = v.index() == 3 || v.index() == 4;
    bool is_text = v.index() == 5;
    auto text_of = [](const Arg::Value& x) { return std::visit([](const auto& y) { return Arg(y).Default(); }, x); };
    auto bad = [&] { return std::string("%!") + verb + "(" + TypeName(v) + "=" + text_of(v) + ")"; };
    switch (verb) {
      case 'v':
        if (is_int)
          out += Integer(v, fl, false);
        else
          out += Pad(text_of(v), fl, false);
        break;
      case 'd':
        out += is_int ? Integer(v, fl, false) : bad();
        break;
      case 'x':
        if (is_int) {
          out += Integer(v, fl, true);
        } else if (is_text) {
          std::string h;
          char b[4];
          for (unsigned char ch : std::get<std::string>(v)) {
            std::snprintf(b, sizeof b, "%02x", ch);
            h += b;
          }
          out += Pad(h, fl, false);
        } else {
          out += bad();
        }
        break;
      case 's':
        if (is_text) {
          std::string s = std::get<std::string>(v);
          if (fl.precision >= 0 && static_cast<size_t>(fl.precision) < s.size())
            s.resize(static_cast<size_t>(fl.precision));
          out += Pad(s, fl, false);
        } else {
          out += bad();
        }
        break;
      case 'q':
        out += is_text ? Pad(Quote(std::get<std::string>(v)), fl, false) : bad();
        break;
      case 'f':
      case 'e':
      case 'g': {
        if (!is_float) {
          out += bad();
          break;
        }
        double d = v.index() == 3 ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
        char fmtbuf[16];
        std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", fl.precision < 0 ? 6 : fl.precision, verb);
        char b[512];
        std::snprintf(b, sizeof b, fmtbuf, d);
        out += Pad(b, fl, true);
        break;
      }
      case 't':
        out += v.index() == 0 ? Pad(std::get<bool>(v) ? "true" : "false", fl, false) : bad();
        break;
      default:
        out += bad();
    }
  }
  if (next < list.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < list.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(list[k]->value()) + "=" + list[k]->Default();
    }
    out += ")";
  }
  return out;
}

}  // namespace zem
