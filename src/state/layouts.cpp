#include "state/layouts.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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
    if (v > 100000) throw LayoutError{};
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
      if (it.w <= 0 || it.w > FIELD_MAX) throw LayoutError{};
      if (count > 0) it.rep = count;
    } else if (ch == 'F' || ch == 'f') {
      ++p;
      it.kind = Item::F;
      it.w = number(s, p);
      if (it.w <= 0 || it.w > FIELD_MAX || p >= s.size() || s[p] != '.') throw LayoutError{};
      ++p;
      it.d = number(s, p);
      if (it.d < 0 || it.d > DECIMALS_MAX) throw LayoutError{};
      if (count > 0) it.rep = count;
    } else {
      throw LayoutError{};
    }
    items.push_back(std::move(it));
  }
}

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A layout's text and its items, once parsed.
struct Parsed {
  std::string text;
  std::vector<Item> items;
};

// Room for the digits of any double in Fw.d, with FIELD_MAX columns of
// blanks before them for the justification.
constexpr int DIGITS_ROOM = 320 + DECIMALS_MAX;
using FieldBuffer = char[FIELD_MAX + DIGITS_ROOM];

std::string_view asterisks(int w, char* buf) {
  std::memset(buf, '*', std::size_t(w));
  return {buf, std::size_t(w)};
}

// `s`, n characters ending at buf + FIELD_MAX + DIGITS_ROOM or before, right-justified in w columns
// (FIELD_MAX columns before s are free).
std::string_view justified(char* s, int n, int w) {
  std::memset(s - (w - n), ' ', std::size_t(w - n));
  return {s - (w - n), std::size_t(w)};
}

// The text of v in Fw.d, made in buf.
std::string_view fixed_field(double v, int w, int d, FieldBuffer& buf) {
  char* s = buf + FIELD_MAX;
  if (std::isnan(v) || std::isinf(v)) {
    const char* t = std::isnan(v) ? "NaN" : (v < 0 ? "-Inf" : "Inf");
    const int n = int(std::strlen(t));
    if (n > w) return asterisks(w, buf);
    std::memcpy(s, t, std::size_t(n));
    return justified(s, n, w);
  }
  // The decimal digits as printf's %.*f gives them, rounding included.
  const std::to_chars_result r = std::to_chars(s, s + DIGITS_ROOM - 1, v, std::chars_format::fixed, d);
  int n = int(r.ptr - s);
  if (d == 0) s[n++] = '.';
  bool neg = s[0] == '-';
  if (neg) {
    bool zero = true;
    for (int k = 1; k < n && zero; ++k) zero = s[k] < '1' || s[k] > '9';
    if (zero) {  // no minus sign when every printed digit is zero
      ++s;
      --n;
      neg = false;
    }
  }
  if (n > w) {
    // A leading zero goes only when the field would otherwise overflow.
    const int z = neg ? 1 : 0;
    if (n > z + 1 && s[z] == '0' && s[z + 1] == '.') {
      if (neg) s[1] = '-';
      ++s;
      --n;
    }
  }
  if (n > w) return asterisks(w, buf);
  return justified(s, n, w);
}

std::string_view integer_field(long long v, int w, FieldBuffer& buf) {
  char* s = buf + FIELD_MAX;
  const std::to_chars_result r = std::to_chars(s, s + DIGITS_ROOM, v);
  const int n = int(r.ptr - s);
  if (n > w) return asterisks(w, buf);
  return justified(s, n, w);
}

// Puts `s` into the record at the write position, over what stands there.
void put_text(Records& r, std::string_view s) {
  if (r.pos == r.rec.size()) {
    r.rec.append(s);
  } else {
    if (r.pos > r.rec.size()) r.rec.append(r.pos - r.rec.size(), ' ');
    r.rec.replace(r.pos, std::min(s.size(), r.rec.size() - r.pos), s);
  }
  r.pos += s.size();
}

// Text of value v in an Aw field (w < 0: its own length).
void put_a(Records& r, std::string_view s, int w) {
  if (w < 0 || int(s.size()) == w) {
    put_text(r, s);
  } else if (int(s.size()) > w) {
    put_text(r, s.substr(0, std::size_t(w)));
  } else {
    FieldBuffer buf;
    std::memset(buf, ' ', std::size_t(w) - s.size());
    put_text(r, std::string_view(buf, std::size_t(w) - s.size()));
    put_text(r, s);
  }
}

void put_value(Records& r, const Item& it, const Val& v) {
  FieldBuffer buf;
  switch (it.kind) {
    case Item::A:
      if (v.kind == Val::STR) {
        put_a(r, v.s, it.w);
      } else if (v.kind == Val::INT) {
        const std::to_chars_result t = std::to_chars(buf, buf + sizeof buf, v.i);
        put_a(r, std::string_view(buf, std::size_t(t.ptr - buf)), it.w);
      } else {
        FieldBuffer f;
        put_a(r, fixed_field(v.d, 24, 12, f), it.w);
      }
      return;
    case Item::I:
      put_text(r, integer_field(v.kind == Val::INT ? v.i : (long long)v.d, it.w, buf));
      return;
    default:
      put_text(r, fixed_field(v.kind == Val::DBL ? v.d : double(v.i), it.w, it.d, buf));
  }
}

// Carries out the items of a layout on a record.
struct Writer {
  Records& r;
  const Val* vals;
  int nv;
  int next = 0;
  bool done = false;

  void run(const std::vector<Item>& items) {
    for (const Item& it : items) {
      if (done) return;
      for (int k = 0; k < it.rep && !done; ++k) one(it);
    }
  }

  void one(const Item& it) {
    switch (it.kind) {
      case Item::LIT: put_text(r, it.lit); break;
      case Item::X: r.pos += std::size_t(it.w); break;
      case Item::SLASH: end_record(r); break;
      case Item::GROUP: run(it.sub); break;
      case Item::A:
      case Item::I:
      case Item::F: {
        if (next >= nv) {
          done = true;
          return;
        }
        put_value(r, it, vals[next++]);
        break;
      }
    }
  }
};

}  // namespace

const std::vector<Item>& parsed(std::string_view layout) {
  // Every layout is a literal of the program, so the place of its text
  // finds it at once; the text itself is compared all the same. Each
  // thread keeps the places it has met in a table of plain pointers: a
  // thread-local with a destructor would register it with the C library on
  // its first use, which ends the process when memory is short then. The
  // layouts themselves are parsed once for all threads.
  struct Place {
    const char* at = nullptr;
    const Parsed* p = nullptr;
  };
  constexpr std::size_t PLACES = 512;  // a power of two, well above the layouts of the program
  constexpr int PROBES = 8;
  thread_local Place places[PLACES];
  std::size_t h = (reinterpret_cast<std::uintptr_t>(layout.data()) >> 3) & (PLACES - 1);
  Place* slot = nullptr;  // where this place goes: its own or an empty one
  for (int k = 0; k < PROBES && !slot; ++k, h = (h + 1) & (PLACES - 1)) {
    Place& x = places[h];
    if (x.at == layout.data() && x.p->text == layout) return x.p->items;
    if (x.at == layout.data() || !x.at) slot = &x;
  }
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<Parsed>, ViewHash, std::equal_to<>> cache;
  const Parsed* p;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto f = cache.find(layout);
    if (f == cache.end()) {
      std::size_t at = 0;
      auto made = std::make_unique<Parsed>();
      made->text = std::string(layout);
      try {
        made->items = parse_items(layout, at, false);
      } catch (const LayoutError&) {
        std::fprintf(stderr, "korva: internal error: bad record layout: %s\n", made->text.c_str());
        std::abort();
      }
      f = cache.emplace(made->text, std::move(made)).first;
    }
    p = f->second.get();
  }
  if (slot) *slot = {layout.data(), p};
  return p->items;
}

void end_record(Records& r) {
  r.last = r.text.size();
  r.text += r.rec;
  r.text += '\n';
  r.rec.clear();
  r.pos = 0;
  r.open = false;
}

void write_layout(Records& r, std::string_view layout, const Val* vals, int nv, bool advance) {
  if (!r.open) {
    r.rec.clear();
    r.pos = 0;
  }
  Writer w{r, vals, nv};
  w.run(parsed(layout));
  if (advance)
    end_record(r);
  else
    r.open = true;
}

void Records::clear() {
  text.clear();
  last = NONE;
  rec.clear();
  pos = 0;
  open = false;
}

void wr(Records& out, std::string_view layout, std::initializer_list<Val> vals) {
  write_layout(out, layout, vals.begin(), int(vals.size()), true);
}
void wr(Records& out, std::string_view layout, const Vals& vals) {
  write_layout(out, layout, vals.data(), vals.size(), true);
}
void wr_na(Records& out, std::string_view layout, std::initializer_list<Val> vals) {
  write_layout(out, layout, vals.begin(), int(vals.size()), false);
}

void backspace(Records& out) {
  if (out.open) end_record(out);
  if (out.last != Records::NONE) out.text.resize(out.last);
  out.last = Records::NONE;
}

std::string fmt_a(std::string_view s, int w) {
  Records r;
  put_a(r, s, w);
  return r.rec;
}

std::string fmt_i(long long v, int w) {
  if (w > FIELD_MAX) return fmt_a(std::to_string(v), w);
  FieldBuffer buf;
  return std::string(integer_field(v, w, buf));
}

std::string fmt_f(double v, int w, int d) {
  FieldBuffer buf;
  if (w > FIELD_MAX || d > DECIMALS_MAX) std::abort();  // no layout has such a field
  return std::string(fixed_field(v, w, d, buf));
}

}  // namespace korva
