// The input readers of the text routines: whole-record, fixed-character and
// free-format reads, stepping back over a record read, and the
// significant-line reader.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "state/failure.h"
#include "state/textio.h"
#include "state/units.h"

namespace korva {

namespace {

// The longest input record read; a longer one is a run-time failure.
constexpr std::size_t RECORD_LIMIT = std::size_t(1) << 20;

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

void unread(Unit& u) {
  if (u.eof) return;  // stays before the end of the file
  if (u.have_cur) u.pushed = true;
  u.in_rec = false;
  u.col = 0;
}

Refs& Refs::operator<<(const Ref& x) {
  if (n < CAP) r[n++] = x;
  return *this;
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
