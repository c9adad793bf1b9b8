// Storage of the rows and sets that a bound table makes: chunks of doubles
// taken from the heap, each led by the chunk before it and its size. A
// table's chunks go, when it ends, to the spare chunks of the work storage
// it was made in, for the next table of that thread, so that a run of small
// measures reserves no new memory.
#pragma once

#include <cstdint>

namespace korva::match {

// The chunks a thread's tables left, up to SPARE doubles; freed with the
// work storage that holds them. Nothing in it has a thread-exit destructor:
// it lives in the workspace, which a worker reserves before it measures.
struct SpareChunks {
  static constexpr std::int64_t SPARE = std::int64_t(1) << 19;
  double* first = nullptr;
  std::int64_t doubles = 0;
  SpareChunks() = default;
  SpareChunks(const SpareChunks&) = delete;
  SpareChunks& operator=(const SpareChunks&) = delete;
  ~SpareChunks();
};

class ChunkStore {
 public:
  explicit ChunkStore(SpareChunks& spares) : spares_(spares) {}
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;
  ~ChunkStore();

  // Room for `doubles` doubles, kept until the store ends; a failed
  // reservation ends the run.
  double* take(std::int64_t doubles);

 private:
  SpareChunks& spares_;
  double* last_ = nullptr;
  std::int64_t used_ = 0, room_ = 0;
};

}  // namespace korva::match
