// The program's operator new and delete, on malloc and free, with the
// failures of allocations.h.
#include "allocations.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace korva::allocations {

namespace {

enum Mode { NORMAL, AFTER_FILE_SIZE_ERROR, FAILING };
std::atomic<int> mode{NORMAL};

}  // namespace

Failing::Failing() { mode.store(FAILING); }
Failing::~Failing() { mode.store(NORMAL); }

void fail_after_file_size_error() { mode.store(AFTER_FILE_SIZE_ERROR); }

}  // namespace korva::allocations

namespace {

void* allocate(std::size_t n) {
  using namespace korva::allocations;
  int m = mode.load(std::memory_order_relaxed);
  if (m == AFTER_FILE_SIZE_ERROR && errno == EFBIG) mode.compare_exchange_strong(m, FAILING);
  if (mode.load(std::memory_order_relaxed) == FAILING) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::malloc(n > 0 ? n : 1)) return p;
    const std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

// Every form of new and delete that is not over-aligned, so that every
// block goes back the way it came (the sanitizers check that).
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
