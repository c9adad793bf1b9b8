/*
 * Raises and shows the stops of the run: a stop is an Exit thrown after its one line is written,
 * unless a MessagesDeferred lives on the thread, in which case the line stays in the Exit until
 * Stop raises it again in its turn. show marks an Exit as shown, so its line goes out at most
 * once. When memory ran out, a line in static storage stands in for the message. Failure lines are
 * built by the line_parts templates, which hand their parts through Append into a std::string.
 */
#include "state/failure.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "state/textio.h"

namespace korva {

namespace {

// Set by MessagesDeferred on this thread; while it is true, raise_stop throws without writing the
// message.
thread_local bool deferred = false;

// Uses plain write() so that nothing needs memory. It retries after EINTR and goes on after a
// partial write.
void write_stderr(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to say it
    p += w;
    n -= std::size_t(w);
  }
}

void to_stderr(std::string_view msg) {
  write_stderr(msg.data(), msg.size());
  write_stderr("\n", 1);
}

// Appends each part to s.
struct Append {
  std::string& s;
  void operator()(std::string_view part) const { s += part; }
};

}  // namespace

void raise_stop(Exit e) {
  if (!deferred) show(e);
  throw std::move(e);  // no copy: a copy of the message needs memory
}

// An Exit with neither a message nor a fixed line, such as the one finish() throws, writes nothing
// and stays unshown.
void show(Exit& e) {
  if (e.shown) return;
  if (e.message.empty()) {
    if (!e.fixed) return;
    e.shown = true;
    to_stderr(e.fixed);
    return;
  }
  e.shown = true;
  if (e.on_stdout) {
    try {
      wr(U_STDOUT, "A", {e.message});
    } catch (...) {
      // Standard output is gone, or memory; the stop goes on regardless.
    }
  } else {
    to_stderr(e.message);
  }
}

Exit out_of_memory() {
  Exit e;
  e.status = 2;
  e.fixed = "korva: run-time error: out of memory";
  return e;
}

// Keeps the previous value, so nested deferrals put back the outer state when they end.
MessagesDeferred::MessagesDeferred() : before_(deferred) { deferred = true; }
MessagesDeferred::~MessagesDeferred() { deferred = before_; }

void Stop::raise_if_held() {
  // The held kind is cleared before anything is thrown, so held() is false afterwards whichever
  // case raises.
  const Kind k = kind_;
  kind_ = NONE;
  switch (k) {
    case NONE:
      return;
    case EXIT:
      raise_stop(std::move(exit_));
    case NO_MEMORY:
      throw std::bad_alloc();
    case CANCELLED:
      throw Cancelled{};
    case OTHER:
      std::rethrow_exception(std::exchange(other_, nullptr));
  }
}

void stop(std::string_view msg) { raise_stop(Exit{1, std::string(msg)}); }

void stop_stdout(std::string_view msg) { raise_stop(Exit{1, std::string(msg), true}); }

void fail(std::string_view kind, int unit) { raise_stop(Exit{2, failure_line(kind, unit)}); }

void fail_file(std::string_view kind, int unit, std::string_view file) {
  raise_stop(Exit{2, failure_line(kind, unit, file)});
}

void fail_memory(std::string_view what) {
  raise_stop(Exit{2, failure_line("out of memory while reserving " + std::string(what))});
}

std::string failure_line(std::string_view what) { return std::string(line_parts::PREFIX) + std::string(what); }

std::string failure_line(std::string_view kind, int unit) {
  std::string s;
  line_parts::on_unit(Append{s}, kind, unit, unit_file(unit), unit == U_STDIN || unit == U_STDOUT);
  return s;
}

std::string failure_line(std::string_view kind, int unit, std::string_view file) {
  std::string s;
  line_parts::on_unit(Append{s}, kind, unit, file, false);
  return s;
}

// A 50-character token shows its first 40 characters, then "... (cut; 50 characters)". The cut
// comes before escaping, so 40 bytes may grow to 160 characters.
std::string shown_token(std::string_view t) {
  constexpr std::size_t KEEP = 40;
  std::string s = shown_text(t.substr(0, KEEP));
  if (t.size() > KEEP) s += "... (cut; " + std::to_string(t.size()) + " characters)";
  return s;
}

std::string shown_text(std::string_view t) {
  std::string s;
  line_parts::shown(Append{s}, t);
  return s;
}

void finish() { throw Exit{}; }

}  // namespace korva
