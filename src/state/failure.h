// How the program stops. Every stop unwinds to the main program, which
// flushes and closes every open unit before the process ends.
#pragma once

#include <charconv>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace korva {

// Thrown to end the run; `status` is the process exit status and `message`
// the one line that goes with the stop (none at a normal end).
struct Exit {
  int status = 0;
  std::string message;
  bool on_stdout = false;  // the message belongs on standard output
  bool shown = false;      // the message has been written already
  // Said in place of an empty `message`: a line in static storage, for a
  // failure that had no memory left to make its own line.
  const char* fixed = nullptr;
};

// Writes the message of a stop once, on its stream. Throws nothing.
void show(Exit& e);

// The run-time failure of memory that ran out, whose line needs none.
Exit out_of_memory();

// While one of these lives on a thread, stops raised there keep their
// message in the thrown Exit instead of showing it at once.
class MessagesDeferred {
 public:
  MessagesDeferred();
  ~MessagesDeferred();
  MessagesDeferred(const MessagesDeferred&) = delete;
  MessagesDeferred& operator=(const MessagesDeferred&) = delete;

 private:
  bool before_;
};

// Raises a stop caught earlier, showing its message now unless messages
// are deferred on this thread.
[[noreturn]] void raise_stop(Exit e);

// Thrown out of work that a stop elsewhere has cancelled.
struct Cancelled {};

// A stop captured around a call and raised again where the order of the
// run's output is decided: work done ahead of that order (on a worker
// thread, or a structure read ahead) keeps its stop here until its turn.
// It holds an Exit whose message is not shown yet, the mark of memory that
// ran out (no message is built: there is no memory for one), a cancel, or
// any other exception.
class Stop {
 public:
  // Runs f with stop messages deferred on this thread and keeps what it
  // raises in place of what was held. True when f ended normally.
  template <class F>
  bool capture(F&& f) noexcept {
    MessagesDeferred deferred;
    try {
      f();
      return true;
    } catch (Exit& e) {
      keep(EXIT);
      exit_ = std::move(e);
    } catch (const std::bad_alloc&) {
      keep(NO_MEMORY);
    } catch (const Cancelled&) {
      keep(CANCELLED);
    } catch (...) {
      keep(OTHER);
      other_ = std::current_exception();
    }
    return false;
  }

  bool held() const { return kind_ != NONE; }
  void clear() { keep(NONE); }

  // Raises the stop held, if any, and holds nothing after: an Exit shows
  // its message first unless messages are deferred on this thread (a
  // message already shown is not shown again); memory that ran out is
  // raised as std::bad_alloc.
  void raise_if_held();

 private:
  enum Kind { NONE, EXIT, NO_MEMORY, CANCELLED, OTHER };
  void keep(Kind k) noexcept {
    kind_ = k;
    exit_ = Exit{};
    other_ = nullptr;
  }
  Kind kind_ = NONE;
  Exit exit_;
  std::exception_ptr other_;
};

// A fatal stop of the program: one message line on standard error, status 1.
[[noreturn]] void stop(std::string_view msg);

// A fatal stop whose message goes to standard output (missing input file).
[[noreturn]] void stop_stdout(std::string_view msg);

// A run-time failure (unreadable value, end of file, failed open, failed
// write, failed allocation...): one line on standard error naming the error,
// the unit and its file, status 2.
[[noreturn]] void fail(std::string_view kind, int unit);
// The same for a file that is not (or no longer) bound to the unit.
[[noreturn]] void fail_file(std::string_view kind, int unit, std::string_view file);

// Out of memory while reserving work storage: status 2.
[[noreturn]] void fail_memory(std::string_view what);

// The line of a run-time failure: one that names no unit, one that names
// the unit and the file bound to it, and one that names a unit and a file.
std::string failure_line(std::string_view what);
std::string failure_line(std::string_view kind, int unit);
std::string failure_line(std::string_view kind, int unit, std::string_view file);

// The parts of a failure line, handed one by one to put(std::string_view),
// so that a line can be made in storage of any kind: failure_line() makes
// a std::string, a failed write its line in room reserved beforehand.
namespace line_parts {

inline constexpr std::string_view PREFIX = "korva: run-time error: ";

// `t` as a message shows it (shown_text()).
template <class Put>
void shown(Put&& put, std::string_view t) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t from = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const unsigned char ch = static_cast<unsigned char>(t[k]);
    if (ch != '\\' && ch >= 0x20 && ch <= 0x7e) continue;
    put(t.substr(from, k - from));
    const char escaped[4] = {'\\', ch == '\\' ? '\\' : 'x', hex[ch >> 4], hex[ch & 15]};
    put(std::string_view(escaped, ch == '\\' ? 2 : 4));
    from = k + 1;
  }
  put(t.substr(from));
}

// The line of a failure of kind `kind` on `unit`: "PREFIX KIND (unit N,
// file FILE)"; "(unit N, NAME)" for a standard stream (`stream`), whose
// `file` is its name; "(unit N)" without a file.
template <class Put>
void on_unit(Put&& put, std::string_view kind, int unit, std::string_view file, bool stream) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, unit).ptr;
  put(PREFIX);
  put(kind);
  put(" (unit ");
  put(std::string_view(digits, std::size_t(end - digits)));
  if (stream) {
    put(", ");
    put(file);
  } else if (!file.empty()) {
    put(", file ");
    shown(put, file);
  }
  put(")");
}

}  // namespace line_parts

// A text from the input shown in a message: bytes other than printable
// ASCII become \xHH and a backslash becomes \\, so that the message stays
// one readable line. A token (a value that could not be read) longer than
// 40 characters is also cut there, the cut and the full length said.
std::string shown_text(std::string_view t);
std::string shown_token(std::string_view t);

// Normal end of the run (status 0).
[[noreturn]] void finish();

}  // namespace korva
