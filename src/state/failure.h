// How the program stops. Every stop unwinds to the main program, which
// flushes and closes every open unit before the process ends.
#pragma once

#include <string_view>

namespace korva {

// Thrown to end the run; `status` is the process exit status.
struct Exit {
  int status;
};

// A fatal stop of the program: one message line on standard error, status 1.
[[noreturn]] void stop(std::string_view msg);

// A fatal stop whose message goes to standard output (missing input file).
[[noreturn]] void stop_stdout(std::string_view msg);

// A run-time failure (unreadable value, end of file, failed open, failed
// allocation...): one line on standard error naming the error, the unit and
// its file, status 2.
[[noreturn]] void fail(std::string_view kind, int unit);

// Out of memory while reserving work storage: status 2.
[[noreturn]] void fail_memory(std::string_view what);

// Normal end of the run (status 0).
[[noreturn]] void finish();

}  // namespace korva
