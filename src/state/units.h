// The unit table of the text routines (textio.h), shared by the output
// units (units.cpp) and the input readers (readers.cpp). Only the text
// routines include this header.
//
// The table, the units in it and the layout cache (layouts.h) are touched
// by the main thread only. That is safe because worker threads never read
// or write a record: they measure, and a stop raised on one names no unit
// and carries its message in the thrown Exit (messages are deferred on
// workers), for the main thread to show when the stop's turn comes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace korva {

// One unit: a file bound to a number, for reading or for writing.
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

  // Output. The record stream of an output unit is, in this order: the
  // bytes its file holds, the ended records in `pending`, the ended record
  // in `held` (kept back, so that a step back can withdraw it) and the
  // record being built in `rec`. Ending a record moves `held` to the end of
  // `pending` and `rec` into `held`.
  //
  // A commit, once the records of a structure are complete and at a close,
  // writes `pending` and `held` to the file, which then holds every ended
  // record; `committed` is the file's size at that point. When `pending`
  // passes 1 MiB it is written early, without `held`: whole records, but
  // perhaps of an unfinished structure, so no commit. After a failed write
  // a regular file is cut back to `committed`, so that it holds the whole
  // records of finished structures only.
  //
  // Standard output keeps no records: each one, and each part of one that
  // a non-advancing write leaves open, goes out at once (`shown` counts the
  // characters of `rec` already out).
  std::string rec;
  std::size_t pos = 0;    // write position in `rec` (nX moves it without writing)
  bool rec_open = false;  // a non-advancing write left `rec` open
  std::size_t shown = 0;
  std::string held;
  bool has_held = false;
  std::string pending;
  std::uint64_t size = 0;       // bytes written to the file
  std::uint64_t committed = 0;  // bytes of the file after the last commit

  // Input: the current record and the read position inside it.
  std::string cur;
  std::size_t col = 0;
  bool in_rec = false;  // a non-advancing read left the position inside `cur`
  bool have_cur = false;
  bool pushed = false;  // stepped back: the next read takes `cur` again
  bool eof = false;     // the last read met the end of the file
};

// The units by number.
std::map<int, Unit>& units();

// Unit n; units 5 and 6 are bound to the standard streams at first use.
Unit& unit_of(int n);

// Input side of a step back: the next read takes the current record again.
void unread(Unit& u);

// A name without its leading and trailing blanks.
std::string_view strip(std::string_view s);

}  // namespace korva
