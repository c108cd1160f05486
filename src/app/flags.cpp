#include "app/flags.h"

#include <algorithm>
#include <limits>

#include "app/printf.h"

namespace zem::app {

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  defs_.push_back({name, FlagDef::Kind::Int, usage, def == 0 ? "" : std::to_string(def), target, nullptr});
}

void FlagSet::String(std::string* target, const std::string& name, const std::string& def, const std::string& usage) {
  *target = def;
  defs_.push_back({name, FlagDef::Kind::String, usage, def, nullptr, target});
}

FlagDef* FlagSet::Find(const std::string& name) {
  for (FlagDef& d : defs_)
    if (d.name == name) return &d;
  return nullptr;
}

bool ParseGoInt(const std::string& in, int64_t* out, bool* range_error) {
  *range_error = false;
  std::string s = in;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
  }
  if (prefixed) {
    s.erase(0, 2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.erase(0, 1);
    prefixed = true;  // a leading 0 also permits underscores
  }
  // Underscores only between digits (or right after a prefix), never doubled or trailing.
  if (!prefixed && s.find('_') != std::string::npos) return false;
  uint64_t v = 0;
  bool any = false;
  char last = prefixed ? '_' : 0;
  for (char c : s) {
    if (c == '_') {
      if (last == '_' && any) return false;
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    any = true;
    last = c;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range_error = true;
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!any && !(prefixed && base == 8 && s.empty())) return false;
  if (last == '_') return false;
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) {
    *range_error = true;
    return false;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  ParseOutcome r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.status = ParseOutcome::Status::Error;
    r.message = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Format("bad flag syntax: %s", a));
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    FlagDef* d = Find(name);
    if (!d) {
      if (name == "help" || name == "h") {
        r.status = ParseOutcome::Status::Help;
        return r;
      }
      return fail(Format("flag provided but not defined: -%s", name));
    }
    if (!has_value) {
      if (i >= args.size()) return fail(Format("flag needs an argument: -%s", name));
      value = args[i++];
    }
    if (d->kind == FlagDef::Kind::Int) {
      int64_t v = 0;
      bool range = false;
      if (!ParseGoInt(value, &v, &range)) {
        return fail(
            Format("invalid value %q for flag -%s: %s", value, name, range ? "value out of range" : "parse error"));
      }
      *d->int_target = v;
    } else {
      *d->string_target = value;
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& d : defs_) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; });
  std::string out = Format("Usage of %s:\n", program_);
  for (const FlagDef* d : sorted) {
    std::string line = "  -" + d->name + (d->kind == FlagDef::Kind::Int ? " int" : " string");
    line += "\n    \t" + d->usage;
    if (!d->default_text.empty()) {
      line += d->kind == FlagDef::Kind::Int ? Format(" (default %s)", d->default_text)
                                            : Format(" (default %q)", d->default_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace zem::app
