#include "state/failure.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "state/textio.h"

namespace korva {

namespace {

thread_local bool deferred = false;

void write_stderr(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to say it
    p += w;
    n -= std::size_t(w);
  }
}

void to_stderr(const std::string& msg) {
  write_stderr(msg.data(), msg.size());
  write_stderr("\n", 1);
}

}  // namespace

void raise_stop(Exit e) {
  if (!deferred) show(e);
  throw e;
}

void show(Exit& e) {
  if (e.shown || e.message.empty()) return;
  e.shown = true;
  if (e.on_stdout) {
    try {
      wr(U_STDOUT, "A", {e.message});
    } catch (const Exit&) {
      // Standard output is gone; the stop goes on regardless.
    }
  } else {
    to_stderr(e.message);
  }
}

void show_out_of_memory() {
  static const char line[] = "korva: run-time error: out of memory\n";
  write_stderr(line, sizeof line - 1);
}

MessagesDeferred::MessagesDeferred() : before_(deferred) { deferred = true; }
MessagesDeferred::~MessagesDeferred() { deferred = before_; }

void Stop::raise_if_held() {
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

std::string failure_line(std::string_view what) { return "korva: run-time error: " + std::string(what); }

std::string failure_line(std::string_view kind, int unit) {
  if (unit == U_STDIN || unit == U_STDOUT)
    return failure_line(std::string(kind) + " (unit " + std::to_string(unit) + ", " + unit_file(unit) + ")");
  return failure_line(kind, unit, unit_file(unit));
}

std::string failure_line(std::string_view kind, int unit, std::string_view file) {
  std::string what = std::string(kind) + " (unit " + std::to_string(unit);
  if (!file.empty()) what += ", file " + shown_text(file);
  return failure_line(what + ")");
}

std::string shown_token(std::string_view t) {
  constexpr std::size_t KEEP = 40;
  std::string s = shown_text(t.substr(0, KEEP));
  if (t.size() > KEEP) s += "... (cut; " + std::to_string(t.size()) + " characters)";
  return s;
}

std::string shown_text(std::string_view t) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const unsigned char ch = static_cast<unsigned char>(t[k]);
    if (ch == '\\') {
      s += "\\\\";
    } else if (ch < 0x20 || ch > 0x7e) {
      s += "\\x";
      s += hex[ch >> 4];
      s += hex[ch & 15];
    } else {
      s += char(ch);
    }
  }
  return s;
}

void finish() { throw Exit{}; }

}  // namespace korva
