// The unit table of the text routines (textio.h), shared by the output
// units (units.cpp) and the input readers (readers.cpp). Only the text
// routines include this header.
//
// The table and the units in it are touched by the main thread only. That
// is safe because worker threads never read or write a unit: they measure
// and write the records of a structure into its own Records, which the
// main thread hands to the units; a stop raised on a worker names no unit
// and carries its message in the thrown Exit (messages are deferred on
// workers), for the main thread to show when the stop's turn comes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "state/textio.h"

namespace korva {

// One unit: a file bound to a number, for reading or for writing.
struct Unit {
  bool open = false;
  bool out = false;
  std::string name;
  int fd = -1;
  // Writes to a regular file hold the interrupts, so that it only ever
  // receives whole records. A pipe or a terminal can block a write for
  // good, and an interrupt must still end the run then.
  bool hold = false;

  // Output. The records written and not yet in the file are in `w`: its
  // ended records, the last of which a step back may still withdraw, and
  // the record being built.
  //
  // A commit, once the records of a structure are complete and at a close,
  // writes the ended records to the file; `committed` is the file's size at
  // that point. When the ended records pass 1 MiB they are written early,
  // all but the last: whole records, but perhaps of an unfinished
  // structure, so no commit. After a failed write a regular file is cut
  // back to `committed` (commit_all says when), so that it holds the whole
  // records of finished structures only.
  //
  // Standard output keeps no records: each one, and each part of one that
  // a non-advancing write leaves open, goes out at once (`shown` counts the
  // characters of the open record already out).
  Records w;
  std::size_t shown = 0;
  std::uint64_t size = 0;       // bytes written to the file
  std::uint64_t committed = 0;  // bytes of the file after the last commit

  // Input: the bytes read from the file and not yet taken (buf[bpos, bend)),
  // the current record and the read position inside it.
  bool regular = true;  // a regular file: a read of it never waits
  std::unique_ptr<char[]> buf;
  std::size_t bpos = 0, bend = 0;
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

// Whether descriptor fd is a regular file.
bool regular_file(int fd);

// Input side of a step back: the next read takes the current record again.
void unread(Unit& u);

// A name without its leading and trailing blanks.
std::string_view strip(std::string_view s);

}  // namespace korva
