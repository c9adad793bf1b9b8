// The input readers of the text routines: whole-record, fixed-character and
// free-format reads, stepping back over a record read, and the
// significant-line reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "state/failure.h"
#include "state/textio.h"
#include "state/units.h"

namespace korva {

namespace {

// The longest input record read; a longer one is a run-time failure.
constexpr std::size_t RECORD_LIMIT = std::size_t(1) << 20;

// The bytes read from an input file at a time.
constexpr std::size_t BUFFER = std::size_t(1) << 16;

BeforeWait before_wait = nullptr;

// Whether a read of fd would wait for its bytes.
bool would_wait(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, 0);
    if (r >= 0) return r == 0;
    if (errno != EINTR) return false;  // the read says what is wrong
  }
}

// Refills the buffer of an input unit. False at the end of the file.
bool refill(int n, Unit& u) {
  if (!u.buf) u.buf = std::make_unique<char[]>(BUFFER);
  if (!u.regular && before_wait && would_wait(u.fd)) before_wait();
  for (;;) {
    const ssize_t r = ::read(u.fd, u.buf.get(), BUFFER);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("read error", n);
    u.bpos = 0;
    u.bend = std::size_t(r);
    return r > 0;
  }
}

// Reads the next line of the file (without its newline; one carriage
// return before the newline is dropped). False at the end of the file.
bool get_line(int n, Unit& u, std::string& s) {
  s.clear();
  bool any = false;
  for (;;) {
    if (u.bpos == u.bend && !refill(n, u)) break;
    any = true;
    const char* from = u.buf.get() + u.bpos;
    const std::size_t have = u.bend - u.bpos;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', have));
    const std::size_t take = nl ? std::size_t(nl - from) : have;
    if (s.size() + take > RECORD_LIMIT + 1) fail("record longer than 1 MiB", n);  // room for a final CR
    s.append(from, take);
    u.bpos += take;
    if (nl) {
      ++u.bpos;
      break;
    }
  }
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

// The value of a real token, as strtod gives it: the nearest double, a
// value past the largest double refused. Accepted: an optional sign, digits
// with an optional decimal point (at least one digit), an optional exponent
// after e, E, d or D.
bool parse_double(std::string_view t, double& out) {
  std::size_t p = 0;
  const bool minus = p < t.size() && t[p] == '-';
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  const std::size_t mantissa = p;
  int digits = 0;
  while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++digits;
  }
  if (digits == 0) return false;
  const std::size_t exponent = p;
  if (p < t.size()) {
    const char e = t[p];
    if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return false;
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    int ed = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p, ++ed;
    if (ed == 0 || p != t.size()) return false;
  }
  // The number as strtod and from_chars take it: the sign, the mantissa,
  // and the exponent after an "e".
  std::string s;
  if (minus) s += '-';
  s.append(t.substr(mantissa, exponent - mantissa));
  if (exponent < t.size()) {
    s += 'e';
    s.append(t.substr(exponent + 1));
  }
  double v = 0;
  const std::from_chars_result r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
    out = v;
    return true;
  }
  // Past the range of a double: strtod tells an overflow, refused, from an
  // underflow, which gives a subnormal value or zero.
  errno = 0;
  v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

void store_text(const Ref& r, std::string_view t) {
  const std::size_t n = std::min(t.size(), std::size_t(r.len));
  if (n > 0) std::memcpy(r.s, t.data(), n);
  std::memset(r.s + n, ' ', std::size_t(r.len) - n);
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
    std::string_view tok;
    std::string quoted;
    if ((ch == '\'' || ch == '"') && refs[k].kind == Ref::STR) {
      char q = ch;
      ++p;
      for (;;) {
        if (p >= s.size()) break;
        if (s[p] == q) {
          if (p + 1 < s.size() && s[p + 1] == q) {
            quoted += q;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        quoted += s[p++];
      }
      tok = quoted;
    } else {
      const std::size_t from = p;
      while (p < s.size() && !is_blank(s[p]) && s[p] != ',' && s[p] != '/') ++p;
      tok = std::string_view(s).substr(from, p - from);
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
    const std::size_t w = std::size_t(r.w > 0 ? r.w : r.len);
    // The next w columns of the record, blanks past its end.
    const std::string_view cols = u.col < u.cur.size() ? std::string_view(u.cur).substr(u.col, w) : std::string_view();
    u.col += w;
    store_text(r, cols);
  }
  u.in_rec = false;
  return true;
}

}  // namespace

void unread(Unit& u) {
  if (u.eof) return;  // stays before the end of the file
  if (u.have_cur) u.pushed = true;
  u.in_rec = false;
  u.col = 0;
}

bool open_old(int unit, std::string_view name) {
  close_unit(unit);
  std::string nm(strip(name));
  struct stat st;
  if (nm.empty() || ::stat(nm.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(nm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Unit& u = units()[unit];
  u = Unit{};
  u.open = true;
  u.name = nm;
  u.fd = fd;
  u.regular = regular_file(fd);
  return true;
}

bool try_rd(int unit, std::initializer_list<Ref> refs) {
  return list_read(unit, refs.begin(), int(refs.size()), true);
}
bool try_rd(int unit, const Refs& refs) { return list_read(unit, refs.data(), refs.size(), true); }
void rd(int unit, std::initializer_list<Ref> refs) {
  list_read(unit, refs.begin(), int(refs.size()), false);
}
void rd(int unit, const Refs& refs) { list_read(unit, refs.data(), refs.size(), false); }

void set_before_wait(BeforeWait f) { before_wait = f; }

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
