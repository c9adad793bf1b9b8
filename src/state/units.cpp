// The output units of the text routines: records written by a layout and
// committed (units.h), checked writes with the early write past 1 MiB, the
// cut back after a failed write, and the opening and closing of every unit.
#include "state/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "state/failure.h"
#include "state/interrupts.h"
#include "state/layouts.h"
#include "state/textio.h"

namespace korva {

namespace {

// Ended records of an output file wait in memory until they are committed;
// past this size they are written anyway, whole records only. Tests lower it.
constexpr std::size_t PENDING_LIMIT = std::size_t(1) << 20;
std::size_t pending_limit = PENDING_LIMIT;

bool output(const Unit& u) { return u.open && u.out; }

// Unit n, which a write needs open for writing: else the run ends.
Unit& writable(int n) {
  Unit& u = unit_of(n);
  if (!output(u)) fail("write on a unit not open for writing", n);
  return u;
}

// The units whose records make up the reports of the structures.
const int REPORTS[] = {U_RESULTS, U_TABLE, U_FILTER, U_PATHTAB, U_PATHCRV};
bool report(int n) { return std::find(std::begin(REPORTS), std::end(REPORTS), n) != std::end(REPORTS); }

// Room for the line of a failed write or close, reserved at the first open
// of an output unit while memory is plentiful: the line is made there, so
// that it is whole when memory has run out.
constexpr std::size_t LINE_ROOM = 4096;
std::string line_room;

// The line of a failed write or close, made in the room (taken by the first
// failure; a later one, whose line the run does not say, reserves its own),
// and ended by a fixed line if memory runs out before it is whole.
class FailureText {
 public:
  FailureText(int n, const Unit& u) : s_(std::move(line_room)) {
    s_.clear();
    line_parts::on_unit(*this, "write error", n, u.name, n == U_STDOUT);
  }
  void operator()(std::string_view part) noexcept {
    if (short_) return;
    if (part.size() > s_.capacity() - s_.size()) {
      try {
        s_.reserve(s_.size() + part.size());
      } catch (const std::bad_alloc&) {
        short_ = true;
        return;
      }
    }
    s_.append(part);
  }
  Exit stop() && {
    Exit e;
    e.status = 2;
    if (short_)
      e.fixed = "korva: run-time error: write error";
    else
      e.message = std::move(s_);
    return e;
  }

 private:
  std::string s_;
  bool short_ = false;
};

// Writes all of the bytes. False on a write error.
bool write_all(Unit& u, const char* p, std::size_t n) {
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

// Drops the records a unit holds, and the memory they took.
void drop_records(Unit& u) {
  std::string().swap(u.w.text);
  std::string().swap(u.w.rec);
  u.w.clear();
  u.shown = 0;
}

// The files that a failed write left uncut.
struct Uncut {
  bool failed = false;  // the file whose write failed
  const Unit* others[std::size(REPORTS)] = {};
  int n_others = 0;
};

// A write on unit n failed. After a report's, every report goes back to its
// last commit and holds nothing more, so that the exit path writes none of
// them again and they all end at the same structure; after another unit's,
// that unit alone. Nothing here reserves memory.
Uncut undo_failed_write(int n, Unit& failed) {
  interrupts::Held held;  // no interrupt between the failed write and the cut
  Uncut uncut;
  uncut.failed = !cut_back(n, failed);
  drop_records(failed);
  if (!report(n)) return uncut;
  for (auto& [k, u] : units()) {
    if (k == n || !report(k) || !output(u)) continue;
    if (!cut_back(k, u)) uncut.others[uncut.n_others++] = &u;
    drop_records(u);
  }
  return uncut;
}

// Ends the run after the failed write on unit n, undone: the line names the
// error, the unit and its file, and the files that could not be cut back.
[[noreturn]] void write_failed(int n, const Unit& failed, const Uncut& uncut) {
  FailureText line(n, failed);
  constexpr std::string_view beyond = " may hold records of structures after the last one the reports all hold";
  if (uncut.failed && report(n)) {
    line("; the file could not be cut back and");
    line(beyond);
    line(", and end in an incomplete record");
  } else if (uncut.failed) {
    line("; the file could not be cut back and may end in an incomplete record");
  }
  for (int k = 0; k < uncut.n_others; ++k) {
    line("; ");
    line_parts::shown(line, uncut.others[k]->name);
    line(" could not be cut back and");
    line(beyond);
  }
  raise_stop(std::move(line).stop());
}

// Writes bytes of unit n, the interrupts held for a regular file, so that it
// only ever receives whole records; a failed write is undone under the same
// hold, and said after it, so that a standard error that blocks cannot keep
// an interrupt out.
void put(int n, Unit& u, const char* p, std::size_t len) {
  std::optional<interrupts::Held> held;
  if (u.hold) held.emplace();
  if (write_all(u, p, len)) return;
  const Uncut uncut = undo_failed_write(n, u);
  held.reset();
  write_failed(n, u, uncut);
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
  else if (u.w.text.size() >= pending_limit)
    write_records(n, u, true);
}

void do_write(int n, std::string_view layout, const Val* vals, int nv, bool advance) {
  Unit& u = writable(n);
  write_layout(u.w, layout, vals, nv, advance);
  after_write(n, u);
}

// Ends a record that a non-advancing write left open on unit n. With no
// memory to join it to the ended records, it goes to the file after them,
// as it stands (on standard output, the part not shown yet).
void end_open(int n, Unit& u) {
  Records& w = u.w;
  if (!w.open) return;
  try {
    end_record(w);
  } catch (const std::bad_alloc&) {
    write_records(n, u, false);
    const std::size_t from = n == U_STDOUT ? u.shown : 0;
    put(n, u, w.rec.data() + from, w.rec.size() - from);
    put(n, u, "\n", 1);
    w.clear();
    u.shown = 0;
    return;
  }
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
// stop of a close that failed (status 0 when none did).
Exit close_file(int n, Unit& u) {
  Exit lost;
  if (n == U_STDIN || n == U_STDOUT) return lost;
  if (::close(u.fd) != 0 && u.out) lost = FailureText(n, u).stop();  // while the unit has its name
  u = Unit{};
  return lost;
}

// What unit n holds goes to its file and the file is closed, throwing
// nothing. Returns the stop of the first write or close that failed
// (status 0 when none did).
Exit close_quietly(int n, Unit& u) {
  Exit lost;
  {
    MessagesDeferred deferred;  // the caller says it
    try {
      flush_unit(n, u);
    } catch (Exit& e) {
      lost = std::move(e);
    }
  }
  Exit closed = close_file(n, u);
  if (lost.status != 0) return lost;
  return closed;
}

void bind_output(Unit& u, int fd) {
  if (line_room.capacity() < LINE_ROOM) line_room.reserve(LINE_ROOM);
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
  Records& w = u.w;
  if (w.open) end_record(w);
  const std::size_t last = r.last == Records::NONE ? Records::NONE : w.text.size() + r.last;
  w.text += r.text;
  w.last = last;
  // The records are the unit's now: after a write that fails below, none
  // of them can be taken again.
  r.clear();
  after_write(unit, u);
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
  try {
    // The regular files in one piece: an interrupt finds them all at the
    // same structure. The line of a write that fails is said once the
    // interrupts are free again.
    MessagesDeferred deferred;
    interrupts::Held held;
    for (auto& [n, u] : units())
      if (output(u) && u.hold && n != U_STDOUT) write_records(n, u, false);
  } catch (Exit& e) {
    raise_stop(std::move(e));
  }
  for (auto& [n, u] : units())
    if (output(u) && !u.hold && n != U_STDOUT) write_records(n, u, false);
  for (auto& [n, u] : units())
    if (output(u)) u.committed = u.size;
}

void close_unit(int unit) {
  auto it = units().find(unit);
  if (it == units().end() || !it->second.open) return;
  Exit lost = close_quietly(unit, it->second);
  if (lost.status != 0) raise_stop(std::move(lost));
}

Exit close_all() {
  Exit first;
  auto keep = [&first](Exit& e) {
    if (first.status == 0) first = std::move(e);
  };
  {
    MessagesDeferred deferred;  // the caller says it
    for (auto& [n, u] : units()) {
      if (!output(u)) continue;
      try {
        end_open(n, u);
      } catch (Exit& e) {
        keep(e);
      }
    }
    try {
      commit_all();
    } catch (Exit& e) {
      keep(e);
    }
  }
  for (auto& [n, u] : units()) {
    if (!u.open) continue;
    Exit closed = close_file(n, u);
    if (closed.status != 0) keep(closed);
  }
  return first;
}

void early_write_limit(std::size_t bytes) { pending_limit = bytes > 0 ? bytes : PENDING_LIMIT; }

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
