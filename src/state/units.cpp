// The output units of the text routines: records written by a layout,
// held, pending and committed (units.h), checked writes with the early
// write past 1 MiB, and the opening and closing of every unit.
#include "state/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "state/failure.h"
#include "state/interrupts.h"
#include "state/layouts.h"
#include "state/textio.h"

namespace korva {

namespace {

// Ended records of an output file wait in memory until they are committed;
// past this size they are written anyway, whole records only.
constexpr std::size_t PENDING_LIMIT = std::size_t(1) << 20;

bool regular_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of the bytes. False on a write error.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// A failed write ends the run; what the unit still held is dropped, so
// that the final close does not try it again.
[[noreturn]] void write_failed(int n, Unit& u) {
  u.pending.clear();
  u.held.clear();
  u.has_held = false;
  u.rec.clear();
  u.rec_open = false;
  fail("write error", n);
}

// A regular file that a write failed on goes back to its size after its
// last commit, so that no part of an unfinished structure's records stays
// in it: neither a record that the write cut nor the whole records of an
// early write. Standard output is left as it is: its file is the caller's,
// and may be shared with other writers.
void cut_back(int n, Unit& u) {
  if (!u.hold || n == U_STDOUT) return;
  if (::ftruncate(u.fd, off_t(u.committed)) == 0 && ::lseek(u.fd, off_t(u.committed), SEEK_SET) >= 0)
    u.size = u.committed;
}

void put(int n, Unit& u, const std::string& s) {
  {
    std::optional<interrupts::Held> held;
    if (u.hold) held.emplace();
    if (write_all(u.fd, s.data(), s.size())) {
      u.size += s.size();
      return;
    }
    cut_back(n, u);
  }
  write_failed(n, u);
}

// The held record joins the ended records waiting to be written.
void release_held(Unit& u) {
  if (!u.has_held) return;
  u.pending += u.held;
  u.pending += '\n';
  u.held.clear();
  u.has_held = false;
}

void write_pending(int n, Unit& u) {
  if (u.pending.empty()) return;
  std::string out;
  out.swap(u.pending);
  put(n, u, out);
}

// Every ended record of unit n goes to its file.
void commit(int n, Unit& u) {
  release_held(u);
  write_pending(n, u);
  u.committed = u.size;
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
  if (u.pending.size() >= PENDING_LIMIT) write_pending(n, u);  // early: no commit
}

void put_text(Unit& u, std::string_view s) {
  if (u.pos > u.rec.size()) u.rec.append(u.pos - u.rec.size(), ' ');
  u.rec.replace(u.pos, std::min(s.size(), u.rec.size() - u.pos), s);
  u.pos += s.size();
}

// Carries out the items of a layout on the record of unit n.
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
        put_text(u, field_text(it, vals[next++]));
        break;
      }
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

// Ends an open record and commits the unit.
void flush_unit(int n, Unit& u) {
  if (!u.out) return;
  if (u.rec_open) end_record(n, u);
  commit(n, u);
}

// Writes what unit n holds and closes its file (the standard streams stay
// bound), throwing nothing. Returns the failure line of a write or close
// that failed, empty when none did.
std::string close_quietly(int n, Unit& u) {
  std::string line;
  {
    MessagesDeferred deferred;  // the caller says it
    try {
      flush_unit(n, u);
    } catch (Exit& e) {
      line = std::move(e.message);
    }
  }
  if (n == U_STDIN || n == U_STDOUT) return line;
  if (!u.out) {
    std::fclose(u.f);
  } else if (::close(u.fd) != 0 && line.empty()) {
    line = failure_line("write error", n);  // while the unit has its name
  }
  u = Unit{};
  return line;
}

void bind_output(Unit& u, int fd) {
  u.open = true;
  u.out = true;
  u.fd = fd;
  u.hold = regular_file(fd);
}

}  // namespace

std::map<int, Unit>& units() {
  static std::map<int, Unit> u;
  return u;
}

Unit& unit_of(int n) {
  Unit& u = units()[n];
  if (!u.open && (n == U_STDIN || n == U_STDOUT)) {
    if (n == U_STDIN) {
      u.open = true;
      u.f = stdin;
    } else {
      bind_output(u, 1);
    }
    u.name = (n == U_STDIN) ? "standard input" : "standard output";
  }
  return u;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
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

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open, so this open takes descriptor fd.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
      raise_stop(Exit{2, failure_line("cannot open /dev/null for a closed standard stream")});
  }
}

void open_new(int unit, std::string_view name) {
  close_unit(unit);
  std::string nm(strip(name));
  Unit& u = units()[unit];
  u = Unit{};
  u.name = nm;
  const int fd = nm.empty() ? -1 : ::open(nm.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot open file for writing", unit);
  bind_output(u, fd);
}

void open_fd(int unit, int fd, std::string_view name) {
  close_unit(unit);
  Unit& u = units()[unit];
  u = Unit{};
  u.name = std::string(name);
  bind_output(u, fd);
}

void commit_all() {
  {
    // The regular files in one piece: an interrupt finds them all at the
    // same structure.
    interrupts::Held held;
    for (auto& [n, u] : units())
      if (u.open && u.out && u.hold) commit(n, u);
  }
  for (auto& [n, u] : units())
    if (u.open && u.out && !u.hold) commit(n, u);
}

void close_unit(int unit) {
  auto it = units().find(unit);
  if (it == units().end() || !it->second.open) return;
  std::string line = close_quietly(unit, it->second);
  if (!line.empty()) raise_stop(Exit{2, std::move(line)});
}

std::string close_all() {
  std::string first;
  for (auto& [n, u] : units()) {
    if (!u.open) continue;
    std::string line = close_quietly(n, u);
    if (first.empty()) first = std::move(line);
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
  if (!u.out) {
    unread(u);
    return;
  }
  if (u.rec_open) end_record(unit, u);
  u.has_held = false;
}

}  // namespace korva
