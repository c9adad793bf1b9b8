#include "state/textio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/failure.h"
#include "state/interrupts.h"

namespace korva {

namespace {

// Records of an output file wait in memory until they are committed; past
// this size they are written anyway, whole records only.
constexpr std::size_t PENDING_LIMIT = std::size_t(1) << 20;
// The longest input record read; a longer one is a run-time failure.
constexpr std::size_t RECORD_LIMIT = std::size_t(1) << 20;

struct Unit {
  bool open = false;
  bool out = false;
  std::string name;
  std::FILE* f = nullptr;  // input
  int fd = -1;             // output
  // Writes to a regular file hold the interrupts, so that it only ever
  // receives whole records. A pipe or a terminal can block a write for
  // good, and an interrupt must still end the run then.
  bool hold = false;

  // Output: the record being built, its write position (nX moves it without
  // writing), whether a non-advancing write left it open, and the last ended
  // record, held back so that a step back can withdraw it. Ended records
  // before it wait in `pending` until they are committed.
  std::string rec;
  std::size_t pos = 0;
  bool rec_open = false;
  std::size_t shown = 0;  // characters of `rec` already on the terminal
  std::string held;
  bool has_held = false;
  std::string pending;

  // Input: the current record and the read position inside it.
  std::string cur;
  std::size_t col = 0;
  bool in_rec = false;  // a non-advancing read left the position inside `cur`
  bool have_cur = false;
  bool pushed = false;  // stepped back: the next read takes `cur` again
  bool eof = false;     // the last read met the end of the file
};

std::map<int, Unit>& units() {
  static std::map<int, Unit> u;
  return u;
}

bool regular_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Unit& unit_of(int n) {
  Unit& u = units()[n];
  if (!u.open && (n == U_STDIN || n == U_STDOUT)) {
    u.open = true;
    u.out = (n == U_STDOUT);
    if (n == U_STDIN) u.f = stdin;
    else u.fd = 1, u.hold = regular_file(1);
    u.name = (n == U_STDIN) ? "standard input" : "standard output";
  }
  return u;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------- output

// Writes all of the bytes, with the interrupts held when `hold`. False on
// a write error.
bool write_all(int fd, const char* p, std::size_t n, bool hold) {
  std::optional<interrupts::Held> held;
  if (hold) held.emplace();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// A failed write ends the run; what the unit still held is dropped, so that
// the final close does not try it again.
[[noreturn]] void write_failed(int n, Unit& u) {
  u.pending.clear();
  u.held.clear();
  u.has_held = false;
  u.rec.clear();
  u.rec_open = false;
  fail("write error", n);
}

void put(int n, Unit& u, const std::string& s) {
  if (!write_all(u.fd, s.data(), s.size(), u.hold)) write_failed(n, u);
}

// The held record joins the ended records waiting to be written.
void release_held(Unit& u) {
  if (!u.has_held) return;
  u.pending += u.held;
  u.pending += '\n';
  u.held.clear();
  u.has_held = false;
}

// Writes the ended records of unit n, the held one included when `all`.
void write_pending(int n, Unit& u, bool all) {
  if (all) release_held(u);
  if (u.pending.empty()) return;
  std::string out;
  out.swap(u.pending);
  put(n, u, out);
}

// Ends the record being built on unit u. Standard output gets it at once.
void end_record(int n, Unit& u) {
  const std::size_t shown = u.shown;
  u.pos = 0;
  u.shown = 0;
  u.rec_open = false;
  if (n == U_STDOUT) {
    std::string line = u.rec.substr(shown);
    line += '\n';
    u.rec.clear();
    put(n, u, line);
    return;
  }
  release_held(u);
  u.held.swap(u.rec);
  u.has_held = true;
  u.rec.clear();
  if (u.pending.size() >= PENDING_LIMIT) write_pending(n, u, false);
}

void put_text(Unit& u, std::string_view s) {
  if (u.pos > u.rec.size()) u.rec.append(u.pos - u.rec.size(), ' ');
  u.rec.replace(u.pos, std::min(s.size(), u.rec.size() - u.pos), s);
  u.pos += s.size();
}

// A parsed layout item.
struct Item {
  enum Kind { LIT, A, I, F, X, SLASH, GROUP } kind = LIT;
  int w = 0, d = 0, rep = 1;
  std::string lit;
  std::vector<Item> sub;
};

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

struct Writer {
  int n;
  Unit& u;
  const Val* vals;
  int nv;
  int next = 0;
  bool done = false;

  void run(const std::vector<Item>& items) {
    for (const Item& it : items) {
      if (done) return;
      for (int r = 0; r < it.rep && !done; ++r) one(it);
    }
  }

  void one(const Item& it) {
    switch (it.kind) {
      case Item::LIT: put_text(u, it.lit); break;
      case Item::X: u.pos += it.w; break;
      case Item::SLASH: end_record(n, u); break;
      case Item::GROUP: run(it.sub); break;
      case Item::A:
      case Item::I:
      case Item::F: {
        if (next >= nv) {
          done = true;
          return;
        }
        const Val& v = vals[next++];
        put_text(u, field(it, v));
        break;
      }
    }
  }

  static std::string field(const Item& it, const Val& v) {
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
};

void do_write(int n, std::string_view layout, const Val* vals, int nv, bool advance) {
  Unit& u = unit_of(n);
  if (!u.open || !u.out) fail("write on a unit not open for writing", n);
  if (!u.rec_open) {
    u.rec.clear();
    u.pos = 0;
    u.shown = 0;
  }
  Writer w{n, u, vals, nv};
  w.run(parsed(layout));
  if (advance) {
    end_record(n, u);
  } else {
    u.rec_open = true;
    if (n == U_STDOUT) {
      const std::string part = u.rec.substr(u.shown);
      u.shown = u.rec.size();
      put(n, u, part);
    }
  }
}

// Ends an open record and writes everything the unit holds.
void flush_unit(int n, Unit& u) {
  if (!u.out) return;
  if (u.rec_open) end_record(n, u);
  write_pending(n, u, true);
}

// ---------------------------------------------------------------- input

// Reads the next line of the file (without its newline; one carriage
// return before the newline is dropped). False at the end of the file.
bool get_line(int n, Unit& u, std::string& s) {
  s.clear();
  int ch;
  bool any = false;
  while ((ch = getc_unlocked(u.f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    if (s.size() > RECORD_LIMIT) fail("record longer than 1 MiB", n);  // room for a final CR
    s.push_back(char(ch));
  }
  if (std::ferror(u.f)) fail("read error", n);
  if (!any) return false;
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.size() > RECORD_LIMIT) fail("record longer than 1 MiB", n);
  return true;
}

Unit& input_unit(int n) {
  Unit& u = unit_of(n);
  if (!u.open || u.out) fail("read on a unit not open for reading", n);
  return u;
}

// Makes the next record current. False at the end of the file.
bool next_record(int n, Unit& u) {
  u.in_rec = false;
  u.col = 0;
  if (u.pushed) {
    u.pushed = false;
    return true;
  }
  if (u.eof) return false;
  if (!get_line(n, u, u.cur)) {
    u.eof = true;
    u.have_cur = false;
    return false;
  }
  u.have_cur = true;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool parse_int(std::string_view t, int& out) {
  std::size_t p = 0;
  bool neg = false;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
  if (p >= t.size()) return false;
  long long v = 0;
  for (; p < t.size(); ++p) {
    if (t[p] < '0' || t[p] > '9') return false;
    v = v * 10 + (t[p] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  out = int(v);
  return true;
}

bool parse_double(std::string_view t, double& out) {
  std::string s;
  std::size_t p = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) s += t[p++];
  int digits = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') s += t[p++], ++digits;
  if (p < t.size() && t[p] == '.') {
    s += t[p++];
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') s += t[p++], ++digits;
  }
  if (digits == 0) return false;
  if (p < t.size()) {
    char e = t[p];
    if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return false;
    s += 'e';
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) s += t[p++];
    int ed = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') s += t[p++], ++ed;
    if (ed == 0 || p != t.size()) return false;
  }
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

void store_text(const Ref& r, std::string_view t) {
  for (int k = 0; k < r.len; ++k) r.s[k] = k < int(t.size()) ? t[k] : ' ';
}

// One free-format read of the variables refs[0..nr).
bool list_read(int n, const Ref* refs, int nr, bool eof_ok) {
  Unit& u = input_unit(n);
  bool started = u.in_rec;
  if (!started) {
    if (!next_record(n, u)) {
      if (eof_ok) return false;
      fail("end of file", n);
    }
  }
  if (nr == 0) {
    u.in_rec = false;
    return true;
  }
  int k = 0;
  bool after_value = false;  // a value was read and its separator not yet seen
  while (k < nr) {
    const std::string& s = u.cur;
    std::size_t& p = u.col;
    while (p < s.size() && is_blank(s[p])) ++p;
    if (p >= s.size()) {
      if (!next_record(n, u)) {
        if (eof_ok) return false;
        fail("end of file", n);
      }
      after_value = false;
      continue;
    }
    char ch = s[p];
    if (ch == ',') {
      ++p;
      if (!after_value) ++k;  // an empty value between separators: left unchanged
      after_value = false;
      continue;
    }
    if (ch == '/') break;
    std::string tok;
    if ((ch == '\'' || ch == '"') && refs[k].kind == Ref::STR) {
      char q = ch;
      ++p;
      for (;;) {
        if (p >= s.size()) break;
        if (s[p] == q) {
          if (p + 1 < s.size() && s[p + 1] == q) {
            tok += q;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        tok += s[p++];
      }
    } else {
      while (p < s.size() && !is_blank(s[p]) && s[p] != ',' && s[p] != '/') tok += s[p++];
    }
    const Ref& r = refs[k];
    if (r.kind == Ref::STR) {
      store_text(r, tok);
    } else if (r.kind == Ref::INT) {
      if (!parse_int(tok, *r.i)) fail("unreadable integer value '" + shown_token(tok) + "'", n);
    } else {
      if (!parse_double(tok, *r.d)) fail("unreadable real value '" + shown_token(tok) + "'", n);
    }
    ++k;
    after_value = true;
  }
  u.in_rec = false;
  return true;
}

bool rec_read(int n, std::initializer_list<Ref> fields, bool eof_ok) {
  Unit& u = input_unit(n);
  if (!u.in_rec) {
    if (!next_record(n, u)) {
      if (eof_ok) return false;
      fail("end of file", n);
    }
  }
  for (const Ref& r : fields) {
    int w = r.w > 0 ? r.w : r.len;
    std::string t;
    for (int k = 0; k < w; ++k) {
      std::size_t c = u.col + k;
      t += c < u.cur.size() ? u.cur[c] : ' ';
    }
    u.col += w;
    store_text(r, t);
  }
  u.in_rec = false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public

Vals& Vals::operator<<(const Val& x) {
  if (n < CAP) v[n++] = x;
  return *this;
}

Refs& Refs::operator<<(const Ref& x) {
  if (n < CAP) r[n++] = x;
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

void wr(int unit, std::string_view layout, std::initializer_list<Val> vals) {
  do_write(unit, layout, vals.begin(), int(vals.size()), true);
}
void wr(int unit, std::string_view layout, const Vals& vals) {
  do_write(unit, layout, vals.v, vals.n, true);
}
void wr_na(int unit, std::string_view layout, std::initializer_list<Val> vals) {
  do_write(unit, layout, vals.begin(), int(vals.size()), false);
}
void wr_na(int unit, std::string_view layout, const Vals& vals) {
  do_write(unit, layout, vals.v, vals.n, false);
}

bool open_old(int unit, std::string_view name) {
  close_unit(unit);
  std::string nm(strip(name));
  struct stat st;
  if (nm.empty() || ::stat(nm.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::FILE* f = std::fopen(nm.c_str(), "rb");
  if (!f) return false;
  Unit& u = units()[unit];
  u = Unit{};
  u.open = true;
  u.name = nm;
  u.f = f;
  return true;
}

void open_new(int unit, std::string_view name) {
  close_unit(unit);
  std::string nm(strip(name));
  Unit& u = units()[unit];
  u = Unit{};
  u.name = nm;
  const int fd = nm.empty() ? -1 : ::open(nm.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open file for writing", unit);
  u.open = true;
  u.out = true;
  u.fd = fd;
  u.hold = regular_file(fd);
}

void open_fd(int unit, int fd, std::string_view name) {
  close_unit(unit);
  Unit& u = units()[unit];
  u = Unit{};
  u.name = std::string(name);
  u.open = true;
  u.out = true;
  u.fd = fd;
  u.hold = regular_file(fd);
}

void commit_all() {
  {
    // The regular files in one piece: an interrupt finds them all at the
    // same structure.
    interrupts::Held held;
    for (auto& [n, u] : units())
      if (u.open && u.out && u.hold) write_pending(n, u, true);
  }
  for (auto& [n, u] : units())
    if (u.open && u.out && !u.hold) write_pending(n, u, true);
}

void close_unit(int unit) {
  auto it = units().find(unit);
  if (it == units().end() || !it->second.open) return;
  Unit& u = it->second;
  flush_unit(unit, u);
  if (unit == U_STDIN || unit == U_STDOUT) return;
  if (!u.out) {
    std::fclose(u.f);
  } else if (::close(u.fd) != 0) {
    u.open = false;  // keeps its name for the message
    fail("write error", unit);
  }
  u = Unit{};
}

std::string close_all() {
  std::string first;
  for (auto& [n, u] : units()) {
    if (!u.open) continue;
    std::string line = failure_line("write error", n);  // while the unit has its name
    bool ok = true;
    {
      MessagesDeferred deferred;  // the caller says it, once
      try {
        flush_unit(n, u);
      } catch (const Exit&) {
        ok = false;
      }
    }
    if (n == U_STDIN || n == U_STDOUT) continue;
    if (u.out && ::close(u.fd) != 0) ok = false;
    if (!u.out) std::fclose(u.f);
    u = Unit{};
    if (!ok && first.empty()) first = std::move(line);
  }
  return first;
}

std::string file_stem(std::string_view s) {
  std::string t(s);
  for (char& ch : t)
    if (ch == '/') ch = '_';
  return t;
}

bool is_open(int unit) {
  auto it = units().find(unit);
  return it != units().end() && it->second.open;
}

std::string unit_file(int unit) {
  auto it = units().find(unit);
  if (it == units().end()) {
    if (unit == U_STDIN) return "standard input";
    if (unit == U_STDOUT) return "standard output";
    return "";
  }
  return it->second.name;
}

void backspace(int unit) {
  Unit& u = unit_of(unit);
  if (!u.open) return;
  if (u.out) {
    if (u.rec_open) end_record(unit, u);
    u.has_held = false;
    return;
  }
  if (u.eof) return;  // stays before the end of the file
  if (u.have_cur) u.pushed = true;
  u.in_rec = false;
  u.col = 0;
}

bool try_rd(int unit, std::initializer_list<Ref> refs) {
  return list_read(unit, refs.begin(), int(refs.size()), true);
}
bool try_rd(int unit, const Refs& refs) { return list_read(unit, refs.r, refs.n, true); }
void rd(int unit, std::initializer_list<Ref> refs) {
  list_read(unit, refs.begin(), int(refs.size()), false);
}
void rd(int unit, const Refs& refs) { list_read(unit, refs.r, refs.n, false); }

bool try_rdrec(int unit, std::initializer_list<Ref> fields) { return rec_read(unit, fields, true); }
void rdrec(int unit, std::initializer_list<Ref> fields) { rec_read(unit, fields, false); }

void rdchars_na(int unit, std::initializer_list<Ref> fields) {
  Unit& u = input_unit(unit);
  if (!u.in_rec) {
    if (!next_record(unit, u)) fail("end of file", unit);
  }
  for (const Ref& r : fields) {
    int w = r.w > 0 ? r.w : r.len;
    if (u.col + w > u.cur.size()) fail("read beyond the end of the record", unit);
    store_text(r, std::string_view(u.cur).substr(u.col, w));
    u.col += w;
  }
  u.in_rec = true;
}

void nextline(int iunit) {
  Text<80> line;
  for (;;) {
    if (!try_rdrec(iunit, {line})) return;
    int k = 0;
    while (k < 80 && line[k] == ' ') ++k;
    if (k == 80 || line[k] == '!') continue;
    backspace(iunit);
    return;
  }
}

}  // namespace korva
