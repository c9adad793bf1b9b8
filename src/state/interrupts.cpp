/*
 * Installs a handler for the interrupts that removes the registered temporary file and then
 * re-raises the signal with its default action. Held blocks these signals on the calling thread,
 * counting nested holds so that only the outermost changes the mask. create_temporary and
 * remove_temporary change the name and the `registered` flag under a Held, so a signal on that
 * thread cannot reach the handler halfway through.
 */
#include "state/interrupts.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace korva::interrupts {

namespace {

const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU};

// The temporary file's name, read by the handler only while `registered`.
char temporary[256];
volatile sig_atomic_t registered = 0;

sigset_t signal_set() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : SIGNALS) sigaddset(&s, sig);
  return s;
}

// Only async-signal-safe calls here.
void on_signal(int sig) {
  if (registered) unlink(temporary);
  // Because of the reset, the re-raised signal ends the process. The full sa_mask keeps it blocked
  // until the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once the handler returns
}

}  // namespace

void install() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
  for (int sig : SIGNALS) {
    struct sigaction old;
    // A signal already ignored when the program started is left untouched.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_signal;
    sigfillset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

int create_temporary(const char* pattern, int suffix, char* name, int cap) {
  Held held;
  const size_t n = strlen(pattern);
  // The name with its NUL must fit both the static buffer and the caller's `cap`; otherwise the
  // call returns -1 without creating a file.
  if (n + 1 > sizeof temporary || int(n) + 1 > cap) return -1;
  char buf[sizeof temporary];
  memcpy(buf, pattern, n + 1);
  // mkstemps works on a copy, so `temporary` changes only once a file exists, and it is filled
  // before `registered` is set.
  const int fd = mkstemps(buf, suffix);
  if (fd < 0) return -1;
  memcpy(temporary, buf, n + 1);
  registered = 1;
  memcpy(name, buf, n + 1);
  return fd;
}

void remove_temporary() {
  Held held;
  if (registered) unlink(temporary);
  registered = 0;
}

namespace {

// The holds of this thread, and its signal mask before the outermost one.
thread_local int depth = 0;
thread_local sigset_t before;
std::atomic<long> outermost{0};

}  // namespace

Held::Held() {
  // Inner holds only count; the outermost saves the mask in `before`.
  if (depth++ > 0) return;
  const sigset_t s = signal_set();
  pthread_sigmask(SIG_BLOCK, &s, &before);
  outermost.fetch_add(1, std::memory_order_relaxed);
}

Held::~Held() {
  // The last hold to end restores the mask that the outermost one saved.
  if (--depth == 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

long holds_taken() { return outermost.load(std::memory_order_relaxed); }

void hold_for_good() {
  const sigset_t s = signal_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

}  // namespace korva::interrupts
