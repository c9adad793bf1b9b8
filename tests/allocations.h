// Allocations of the test program (operator new) that fail on demand, so
// that a test can run code as it runs when memory has run out.
#pragma once

namespace korva::allocations {

// Every allocation fails, on every thread, while one of these lives.
class Failing {
 public:
  Failing();
  ~Failing();
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

// From the first allocation that a thread makes after one of its writes
// failed past the file-size limit (errno EFBIG), every allocation fails,
// on every thread: the disk and the memory run out together. For a child
// process, which ends in that state.
void fail_after_file_size_error();

}  // namespace korva::allocations
