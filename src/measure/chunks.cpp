#include "measure/chunks.h"

#include <cstdlib>
#include <cstring>

#include "state/failure.h"

namespace korva::match {

namespace {

// Chunks come in these many doubles, doubling from the first to the last
// size (or larger, for a larger request).
constexpr std::int64_t FIRST_CHUNK = 4096, LAST_CHUNK = std::int64_t(1) << 20;

// A chunk: the chunk before it and its size in doubles in its first two
// doubles, then its room.
double* chunk_prev(double* k) {
  double* p;
  std::memcpy(&p, k, sizeof p);
  return p;
}
void set_prev(double* k, double* prev) { std::memcpy(k, &prev, sizeof prev); }
std::int64_t chunk_size(double* k) {
  std::int64_t n;
  std::memcpy(&n, k + 1, sizeof n);
  return n;
}

}  // namespace

SpareChunks::~SpareChunks() {
  while (first) {
    double* p = chunk_prev(first);
    std::free(first);
    first = p;
  }
}

ChunkStore::~ChunkStore() {
  while (last_) {
    double* prev = chunk_prev(last_);
    const std::int64_t size = chunk_size(last_);
    if (spares_.doubles + size <= SpareChunks::SPARE) {
      set_prev(last_, spares_.first);
      spares_.first = last_;
      spares_.doubles += size;
    } else {
      std::free(last_);
    }
    last_ = prev;
  }
}

double* ChunkStore::take(std::int64_t doubles) {
  if (used_ + doubles > room_) {
    std::int64_t size = room_ == 0 ? FIRST_CHUNK : room_ * 2;
    if (size > LAST_CHUNK) size = LAST_CHUNK;
    if (size < doubles) size = doubles;
    double* k = spares_.first;
    if (k && chunk_size(k) >= doubles) {
      spares_.first = chunk_prev(k);
      spares_.doubles -= chunk_size(k);
      size = chunk_size(k);
    } else {
      k = static_cast<double*>(std::malloc(std::size_t(size + 2) * sizeof(double)));
      if (!k) fail_memory("lower-bound table of the matching search");
      std::memcpy(k + 1, &size, sizeof size);
    }
    set_prev(k, last_);
    last_ = k;
    used_ = 0;
    room_ = size;
  }
  double* p = last_ + 2 + used_;
  used_ += doubles;
  return p;
}

}  // namespace korva::match
