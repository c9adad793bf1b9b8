#include "state/failure.h"

#include <cstdio>
#include <string>

#include "state/textio.h"

namespace korva {

namespace {

void to_stderr(std::string_view msg) {
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void stop(std::string_view msg) {
  to_stderr(msg);
  throw Exit{1};
}

void stop_stdout(std::string_view msg) {
  wr(U_STDOUT, "A", {msg});
  throw Exit{1};
}

void fail(std::string_view kind, int unit) {
  std::string file = unit_file(unit);
  std::string msg = "korva: run-time error: " + std::string(kind) + " (unit " + std::to_string(unit);
  if (!file.empty()) msg += ", file " + file;
  msg += ")";
  to_stderr(msg);
  throw Exit{2};
}

void fail_memory(std::string_view what) {
  to_stderr("korva: run-time error: out of memory while reserving " + std::string(what));
  throw Exit{2};
}

void finish() { throw Exit{0}; }

}  // namespace korva
