#include "state/layouts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace korva {

namespace {

struct LayoutError {};

void skip_ws(std::string_view s, std::size_t& p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == ',')) ++p;
}

int number(std::string_view s, std::size_t& p) {
  int v = 0;
  bool any = false;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    v = v * 10 + (s[p++] - '0');
    any = true;
  }
  return any ? v : -1;
}

std::vector<Item> parse_items(std::string_view s, std::size_t& p, bool nested) {
  std::vector<Item> items;
  for (;;) {
    skip_ws(s, p);
    if (p >= s.size()) {
      if (nested) throw LayoutError{};
      return items;
    }
    if (s[p] == ')') {
      if (!nested) throw LayoutError{};
      ++p;
      return items;
    }
    Item it;
    int count = number(s, p);
    char ch = p < s.size() ? s[p] : '\0';
    if (ch == '"') {
      std::size_t q = s.find('"', p + 1);
      if (q == std::string_view::npos) throw LayoutError{};
      it.kind = Item::LIT;
      it.lit = std::string(s.substr(p + 1, q - p - 1));
      p = q + 1;
      if (count > 0) it.rep = count;
    } else if (ch == '(') {
      ++p;
      it.kind = Item::GROUP;
      it.sub = parse_items(s, p, true);
      it.rep = count > 0 ? count : 1;
    } else if (ch == '/') {
      ++p;
      it.kind = Item::SLASH;
      if (count > 0) it.rep = count;
    } else if (ch == 'X' || ch == 'x') {
      ++p;
      it.kind = Item::X;
      it.w = count > 0 ? count : 1;
    } else if (ch == 'A' || ch == 'a') {
      ++p;
      it.kind = Item::A;
      it.w = number(s, p);  // -1: the value's own length
      if (count > 0) it.rep = count;
    } else if (ch == 'I' || ch == 'i') {
      ++p;
      it.kind = Item::I;
      it.w = number(s, p);
      if (it.w <= 0) throw LayoutError{};
      if (count > 0) it.rep = count;
    } else if (ch == 'F' || ch == 'f') {
      ++p;
      it.kind = Item::F;
      it.w = number(s, p);
      if (it.w <= 0 || p >= s.size() || s[p] != '.') throw LayoutError{};
      ++p;
      it.d = number(s, p);
      if (it.d < 0) throw LayoutError{};
      if (count > 0) it.rep = count;
    } else {
      throw LayoutError{};
    }
    items.push_back(std::move(it));
  }
}

}  // namespace

const std::vector<Item>& parsed(std::string_view layout) {
  static std::unordered_map<std::string, std::unique_ptr<std::vector<Item>>> cache;
  std::string key(layout);
  auto f = cache.find(key);
  if (f != cache.end()) return *f->second;
  std::size_t p = 0;
  std::vector<Item> items;
  try {
    items = parse_items(layout, p, false);
  } catch (const LayoutError&) {
    std::fprintf(stderr, "korva: internal error: bad record layout: %s\n", key.c_str());
    std::abort();
  }
  auto& slot = cache[key];
  slot = std::make_unique<std::vector<Item>>(std::move(items));
  return *slot;
}

std::string field_text(const Item& it, const Val& v) {
  switch (it.kind) {
    case Item::A: {
      std::string s;
      if (v.kind == Val::STR) s = std::string(v.s);
      else if (v.kind == Val::INT) s = std::to_string(v.i);
      else s = fmt_f(v.d, 24, 12);
      return it.w < 0 ? s : fmt_a(s, it.w);
    }
    case Item::I:
      return fmt_i(v.kind == Val::INT ? v.i : (long long)v.d, it.w);
    default:
      return fmt_f(v.kind == Val::DBL ? v.d : double(v.i), it.w, it.d);
  }
}

Vals& Vals::operator<<(const Val& x) {
  if (n < CAP) v[n++] = x;
  return *this;
}

std::string fmt_a(std::string_view s, int w) {
  if (int(s.size()) >= w) return std::string(s.substr(0, w));
  return std::string(w - s.size(), ' ') + std::string(s);
}

std::string fmt_i(long long v, int w) {
  std::string s = std::to_string(v);
  if (int(s.size()) > w) return std::string(w, '*');
  return fmt_a(s, w);
}

std::string fmt_f(double v, int w, int d) {
  if (std::isnan(v) || std::isinf(v)) {
    const char* t = std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "Inf");
    std::string s(t);
    if (int(s.size()) > w) return std::string(w, '*');
    return fmt_a(s, w);
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s(buf);
  if (d == 0) s += '.';
  bool neg = !s.empty() && s[0] == '-';
  if (neg && s.find_first_of("123456789") == std::string::npos) {
    s.erase(0, 1);  // no minus sign when every printed digit is zero
    neg = false;
  }
  if (int(s.size()) > w) {
    std::size_t z = neg ? 1 : 0;
    if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
  }
  if (int(s.size()) > w) return std::string(w, '*');
  return fmt_a(s, w);
}

}  // namespace korva
