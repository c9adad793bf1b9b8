// Text records on numbered units: writing by a layout, reading whole records,
// fixed character counts and free-format values, stepping back one record,
// and the significant-line reader. The layouts are in layouts.cpp, the
// output units in units.cpp, the readers in readers.cpp.
//
// For the main thread only: the units and the layout cache are shared
// without locks. Worker threads read and write no record, and a stop raised
// on one carries its message in the thrown Exit, naming no unit.
//
// Layouts are written as in the record notation: items separated by commas,
// literal texts in double quotes, A, Aw, Iw, Fw.d, nX, /, k(...) and counted
// items such as 3I4. Example: wr(60, R"(/, 2X, "Non-equivalent permutations", F19.0, /)", {n});
#pragma once

#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "state/failure.h"
#include "state/text.h"

namespace korva {

// Fixed unit numbers.
inline constexpr int U_STDIN = 5, U_STDOUT = 6, U_INPUT = 50, U_STRUCT = 51, U_REF = 52,
                     U_RESULTS = 60, U_TABLE = 61, U_XYZ = 62, U_FILTER = 63, U_PATHTAB = 68,
                     U_PATHCRV = 69, U_CSD = 71;

// One value of a write.
struct Val {
  enum Kind { INT, DBL, STR } kind;
  long long i = 0;
  double d = 0;
  std::string_view s;
  Val() : kind(INT) {}
  Val(int v) : kind(INT), i(v) {}
  Val(long v) : kind(INT), i(v) {}
  Val(long long v) : kind(INT), i(v) {}
  Val(double v) : kind(DBL), d(v) {}
  Val(std::string_view v) : kind(STR), s(v) {}
  Val(const char* v) : kind(STR), s(v) {}
  Val(const std::string& v) : kind(STR), s(v) {}
  template <int N>
  Val(const Text<N>& t) : kind(STR), s(t.view()) {}  // full length, blanks included
};

// A list of fixed capacity, for writes and reads whose count is known at run
// time. Its room is left untouched until entries are put there, so that a
// list costs nothing to make; entries past the capacity are dropped.
template <class T, int Cap>
class FixedList {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  static constexpr int CAP = Cap;
  FixedList() {}
  FixedList(const FixedList&) = delete;
  FixedList& operator=(const FixedList&) = delete;
  FixedList& operator<<(const T& x) {
    if (n_ < Cap) new (room_ + sizeof(T) * std::size_t(n_++)) T(x);
    return *this;
  }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(room_)); }
  int size() const { return n_; }

 private:
  alignas(T) unsigned char room_[sizeof(T) * Cap];
  int n_ = 0;
};

// A value list for writes.
using Vals = FixedList<Val, 1024>;

// Records written by a layout into memory rather than to a unit: the
// records of one structure, made on whichever thread formats them and
// handed to their unit (take_records) when the structure's turn comes. Any
// thread may write its own Records.
struct Records {
  static constexpr std::size_t NONE = std::string::npos;
  std::string text;         // the ended records, each followed by its newline
  std::size_t last = NONE;  // where the last ended record begins, while a step back may withdraw it
  std::string rec;          // the record being built
  std::size_t pos = 0;      // write position in `rec` (nX moves it without writing)
  bool open = false;        // a non-advancing write left `rec` open
  void clear();
};

// Writes by a layout. `wr` ends the record at the end of the layout;
// `wr_na` leaves it open so that the next write on the unit continues it.
void wr(int unit, std::string_view layout, std::initializer_list<Val> vals = {});
void wr(int unit, std::string_view layout, const Vals& vals);
void wr_na(int unit, std::string_view layout, std::initializer_list<Val> vals = {});
void wr_na(int unit, std::string_view layout, const Vals& vals);
void wr(Records& out, std::string_view layout, std::initializer_list<Val> vals = {});
void wr(Records& out, std::string_view layout, const Vals& vals);
void wr_na(Records& out, std::string_view layout, std::initializer_list<Val> vals = {});

// Steps back one record of `out`: the last ended record is withdrawn, when
// it is still there.
void backspace(Records& out);

// The records of `r` join those of output unit `unit` (an open record of `r`
// ended first), as if they had been written there; `r` is left empty.
void take_records(int unit, Records& r);

// Field formatting used by the layouts (exposed for the report code and tests).
std::string fmt_f(double v, int w, int d);
std::string fmt_i(long long v, int w);
std::string fmt_a(std::string_view s, int w);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes the place of a standard stream.
// Called first thing, before any other file is opened.
void open_standard_descriptors();

// Opening and closing. Names are taken without leading and trailing blanks.
bool open_old(int unit, std::string_view name);  // existing file, for reading
void open_new(int unit, std::string_view name);  // created or replaced; failure is fatal
// Binds an output file already open on descriptor fd to unit, under `name`.
void open_fd(int unit, int fd, std::string_view name);
void close_unit(int unit);  // a failed write or close is a run-time failure
bool is_open(int unit);
std::string unit_file(int unit);

// Records written to a file wait in memory until they are committed, so that
// an interrupt leaves every file ending on whole records. Standard output
// gets each record at once. A commit writes the records of every unit as
// one step, the regular files under one hold of the interrupts.
//
// A failed write is a run-time failure. When it is a report's (results
// file, table, filtered table, path table, path curve), at a commit, an
// early write or a close, every report that is a regular file goes back to
// its size after the last commit and every report drops the records it
// held, so that the reports all end at the same structure; a file that
// cannot be cut back is named in the failure line. After a failed write on
// another unit, that unit alone goes back to its last commit. All of that
// is done with the interrupts held and without reserving memory; the line
// is said after the hold, and is made in room reserved beforehand.
void commit_all();

// Writes what every unit holds and closes it, throwing nothing: the exit
// path. Returns the stop of the first write or close that failed (its line
// not said yet), status 0 when none did.
Exit close_all();

// Tests only: the size past which the ended records of an output file are
// written early, before their commit (1 MiB; 0 sets it back).
void early_write_limit(std::size_t bytes);

// A part of a file name made from a zudod code or a structure label: every
// "/" becomes "_", so that the file stays in the working folder.
std::string file_stem(std::string_view s);

// Steps back one record: after a read the next read takes the same record
// again; after a write the next write replaces the record just written.
void backspace(int unit);

// One variable of a read.
struct Ref {
  enum Kind { INT, DBL, STR } kind;
  int* i = nullptr;
  double* d = nullptr;
  char* s = nullptr;
  int len = 0;  // length of the text variable
  int w = 0;    // columns taken by a fixed-field read (Aw); 0: the variable's length
  Ref() : kind(INT) {}
  Ref(int& v) : kind(INT), i(&v) {}
  Ref(double& v) : kind(DBL), d(&v) {}
  template <int N>
  Ref(Text<N>& t) : kind(STR), s(t.c), len(N) {}
  Ref(char* p, int n, int cols = 0) : kind(STR), s(p), len(n), w(cols) {}
};

// An Aw field of a fixed-field read into a text variable.
template <int N>
Ref field(Text<N>& t, int w) {
  return Ref(t.c, N, w);
}

// A variable list for reads.
using Refs = FixedList<Ref, 256>;

// Free-format reads. The `try_` forms return false at the end of the file
// (the variables read so far keep what they got); the plain forms treat the
// end of the file as a run-time failure. An unreadable value is always a
// run-time failure.
bool try_rd(int unit, std::initializer_list<Ref> refs);
bool try_rd(int unit, const Refs& refs);
void rd(int unit, std::initializer_list<Ref> refs);
void rd(int unit, const Refs& refs);

// Whole-record reads: the next record's columns are given to the fields in
// order (A into a Text fills its whole length); the rest of the record is
// skipped. A `Ref` of kind STR with its own length stands for an Aw item.
bool try_rdrec(int unit, std::initializer_list<Ref> fields);
void rdrec(int unit, std::initializer_list<Ref> fields);

// Reads the given character fields from the current record without ending
// it; the next read on the unit goes on in the same record. A record shorter
// than asked for is a run-time failure.
void rdchars_na(int unit, std::initializer_list<Ref> fields);

// Positions `iunit` at its next significant record (neither blank nor a
// comment beginning with "!"), or at the end of the file.
void nextline(int iunit);

// Called on the reading thread before a read of an input that is not a
// regular file (a pipe, a terminal) when no byte of it is there to take, so
// that the caller can finish and write what it has before the read waits.
// Null: nothing is called. The structure loop sets it while it reads.
using BeforeWait = void (*)();
void set_before_wait(BeforeWait f);

}  // namespace korva
