// The output units of the text routines: records written by a layout and
// committed (units.h), checked writes with the early write past 1 MiB, the
// cut back after a failed write, and the opening and closing of every unit.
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

bool output(const Unit& u) { return u.open && u.out; }

// Unit n, which a write needs open for writing: else the run ends.
Unit& writable(int n) {
  Unit& u = unit_of(n);
  if (!output(u)) fail("write on a unit not open for writing", n);
  return u;
}

// The units whose records make up the reports of the structures.
bool report(int n) {
  return n == U_RESULTS || n == U_TABLE || n == U_FILTER || n == U_PATHTAB || n == U_PATHCRV;
}

// Writes all of the bytes, the interrupts held for a regular file. False on
// a write error.
bool write_all(Unit& u, const char* p, std::size_t n) {
  std::optional<interrupts::Held> held;
  if (u.hold) held.emplace();
  while (n > 0) {
    const ssize_t w = ::write(u.fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
    u.size += std::uint64_t(w);
  }
  return true;
}

// Cuts a regular file back to its size after its last commit, so that no
// part of an unfinished structure's records stays in it: neither a record
// that a write cut nor the whole records of an early write. Standard output
// is left as it is: its file is the caller's, and may be shared with other
// writers. False when the file could not be cut back.
bool cut_back(int n, Unit& u) {
  if (!u.hold || n == U_STDOUT || u.size == u.committed) return true;
  if (::ftruncate(u.fd, off_t(u.committed)) != 0 || ::lseek(u.fd, off_t(u.committed), SEEK_SET) < 0) return false;
  u.size = u.committed;
  return true;
}

void drop_records(Unit& u) {
  u.w.clear();
  u.shown = 0;
}

// A write on unit n failed: the run ends. After a report's, every report
// goes back to its last commit and holds nothing more, so that the exit path
// writes none of them again and they all end at the same structure; after
// another unit's, that unit alone.
[[noreturn]] void write_failed(int n, Unit& failed) {
  interrupts::Held held;  // no interrupt between the failed write and the cut
  std::string line = failure_line("write error", n);
  auto undo = [&](int k, Unit& u) {
    const bool cut = cut_back(k, u);
    drop_records(u);
    if (cut) return;
    if (k == n)
      line += "; the file could not be cut back and may end in an incomplete record";
    else
      line += "; " + shown_text(u.name) + " could not be cut back and may hold a structure more";
  };
  if (report(n)) {
    undo(n, failed);
    for (auto& [k, u] : units())
      if (k != n && report(k) && output(u)) undo(k, u);
  } else {
    undo(n, failed);
  }
  raise_stop(Exit{2, std::move(line)});
}

void put(int n, Unit& u, const char* p, std::size_t len) {
  if (!write_all(u, p, len)) write_failed(n, u);
}

// Writes the ended records of unit n: all of them, or (`keep_last`) all
// but the one a step back may still withdraw.
void write_records(int n, Unit& u, bool keep_last) {
  Records& w = u.w;
  const std::size_t upto = keep_last && w.last != Records::NONE ? w.last : w.text.size();
  if (upto == 0) return;
  put(n, u, w.text.data(), upto);
  w.text.erase(0, upto);
  if (w.last != Records::NONE) w.last -= std::min(w.last, upto);
  if (!keep_last) w.last = Records::NONE;
}

// Standard output gets what a write added at once: the ended records (less
// the part of the first that was shown while it was open) and the part of
// an open record not yet shown, in one write.
void show_stdout(Unit& u) {
  Records& w = u.w;
  std::string out;
  if (!w.text.empty()) {
    out.assign(w.text, u.shown, std::string::npos);
    w.text.clear();
    w.last = Records::NONE;
    u.shown = 0;
  }
  if (w.open) {
    out.append(w.rec, u.shown, std::string::npos);
    u.shown = w.rec.size();
  }
  if (!out.empty()) put(U_STDOUT, u, out.data(), out.size());
}

// After a write on unit n: standard output shows it; a file whose ended
// records have passed 1 MiB gets them early, all but the last (no commit).
void after_write(int n, Unit& u) {
  if (n == U_STDOUT)
    show_stdout(u);
  else if (u.w.text.size() >= PENDING_LIMIT)
    write_records(n, u, true);
}

void do_write(int n, std::string_view layout, const Val* vals, int nv, bool advance) {
  Unit& u = writable(n);
  write_layout(u.w, layout, vals, nv, advance);
  after_write(n, u);
}

// Ends a record that a non-advancing write left open on unit n.
void end_open(int n, Unit& u) {
  if (!u.w.open) return;
  end_record(u.w);
  if (n == U_STDOUT) show_stdout(u);
}

// Writes what unit n holds, an open record ended first.
void flush_unit(int n, Unit& u) {
  if (!u.out) return;
  end_open(n, u);
  write_records(n, u, false);
  u.committed = u.size;
}

// Closes the file of unit n (the standard streams stay bound). Returns the
// failure line of a close that failed, empty when none did.
std::string close_file(int n, Unit& u) {
  std::string line;
  if (n == U_STDIN || n == U_STDOUT) return line;
  if (::close(u.fd) != 0 && u.out) line = failure_line("write error", n);  // while the unit has its name
  u = Unit{};
  return line;
}

// What unit n holds goes to its file and the file is closed, throwing
// nothing. Returns the failure line of a write or close that failed, empty
// when none did.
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
  std::string closed = close_file(n, u);
  return line.empty() ? closed : line;
}

void bind_output(Unit& u, int fd) {
  u.open = true;
  u.out = true;
  u.fd = fd;
  u.hold = regular_file(fd);
}

}  // namespace

bool regular_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::map<int, Unit>& units() {
  static std::map<int, Unit> u;
  return u;
}

Unit& unit_of(int n) {
  Unit& u = units()[n];
  if (!u.open && (n == U_STDIN || n == U_STDOUT)) {
    if (n == U_STDIN) {
      u.open = true;
      u.fd = 0;
      u.regular = regular_file(0);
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
  do_write(unit, layout, vals.data(), vals.size(), true);
}
void wr_na(int unit, std::string_view layout, std::initializer_list<Val> vals) {
  do_write(unit, layout, vals.begin(), int(vals.size()), false);
}
void wr_na(int unit, std::string_view layout, const Vals& vals) {
  do_write(unit, layout, vals.data(), vals.size(), false);
}

void take_records(int unit, Records& r) {
  if (r.text.empty() && !r.open) return;
  Unit& u = writable(unit);
  if (r.open) end_record(r);
  if (!r.text.empty()) {
    Records& w = u.w;
    if (w.open) end_record(w);
    w.last = r.last == Records::NONE ? Records::NONE : w.text.size() + r.last;
    w.text += r.text;
    after_write(unit, u);
  }
  r.clear();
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
      if (output(u) && u.hold && n != U_STDOUT) write_records(n, u, false);
  }
  for (auto& [n, u] : units())
    if (output(u) && !u.hold && n != U_STDOUT) write_records(n, u, false);
  for (auto& [n, u] : units())
    if (output(u)) u.committed = u.size;
}

void close_unit(int unit) {
  auto it = units().find(unit);
  if (it == units().end() || !it->second.open) return;
  std::string line = close_quietly(unit, it->second);
  if (!line.empty()) raise_stop(Exit{2, std::move(line)});
}

std::string close_all() {
  std::string first;
  {
    MessagesDeferred deferred;  // the caller says it
    try {
      for (auto& [n, u] : units())
        if (output(u)) end_open(n, u);
      commit_all();
    } catch (Exit& e) {
      first = std::move(e.message);
    }
  }
  for (auto& [n, u] : units()) {
    if (!u.open) continue;
    std::string line = close_file(n, u);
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
  backspace(u.w);
}

}  // namespace korva
