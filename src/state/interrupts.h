// Interrupts (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, and SIGXCPU for a
// CPU-time limit). Output files receive their records in whole pieces while
// the interrupts are held, so an interrupt never leaves part of a record in
// a file. The handler removes the temporary structure file, restores the
// default action and raises the signal again, so that the exit status
// shows it.
#pragma once

#include <signal.h>

namespace korva::interrupts {

// Installs the handler. A signal that whoever started the program left
// ignored stays ignored. SIGXFSZ is ignored, so that a write past a
// file-size limit fails as a checked write error instead of ending the run.
void install();

// Creates the temporary structure file exclusively in the working folder,
// from `pattern` ending in "XXXXXX" and a suffix of `suffix` characters (as
// mkstemps does), and registers it for removal. Returns the open descriptor
// and stores the name in `name` (at most `cap` characters with the final
// NUL), or returns -1 with errno set.
int create_temporary(const char* pattern, int suffix, char* name, int cap);

// Removes the registered temporary file, if any.
void remove_temporary();

// The interrupts are held on the calling thread while one of these lives.
// Holds nest: only the outermost one on a thread changes the signal mask,
// so that a hold inside another costs no system call.
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// How many outermost holds the process has taken: each one a change of the
// signal mask and its undoing.
long holds_taken();

// Holds the interrupts on the calling thread for good: worker threads, so
// that an interrupt is taken by the main thread, between two writes.
void hold_for_good();

}  // namespace korva::interrupts
