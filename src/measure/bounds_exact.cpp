// The exact entries of the bound table, in batches of the lane kernels:
// the batch step that every exact entry goes through, and the entries of
// rows and sets that the search asks for.
#include <cstring>

#include "measure/bounds.h"
#include "measure/bounds_parts.h"
#include "measure/search.h"

namespace korva::match {

namespace bounds {

void ExactBatch::flush() {
  if (nb_ == 0) return;
  double s[lanes::BATCH];
  lanes::suml_batch(kern_, b_, nb_, s);
  for (int k = 0; k < nb_; ++k) s[k] = Q_[k] - s[k] * s[k] / den_[k];  // in vector lanes
  for (int k = 0; k < nb_; ++k) {
    if (to_[k]) *to_[k] = s[k];
    if (into_[k]) fold_min(*into_[k], s[k]);
  }
  nb_ = 0;
}

}  // namespace bounds

// Whatever puts matrices into the batch of made entries (ws_.MB) first
// clears batch_set_, which names the set whose matrices its lanes 0..23
// still hold.

void BoundTable::make_all(Entries* const* r, int count, Orders* const* o, int count_o) {
  bounds::ExactBatch batch(kern_, ws_.MB);
  for (int k = 0; k < count; ++k) {
    Entries& e = *r[k];
    const std::uint64_t want = e.valid & ~e.done;
    if (!want) continue;
    if (!e.ex) e.ex = take(n_);
    const lanes::Row row = row_of(e.g, e.i1, e.i2, e.i3);
    batch_set_ = 0;
    for (std::uint64_t f = want; f; f &= f - 1) batch.add(row, std::countr_zero(f), e.ex + (std::countr_zero(f) - 1));
    e.done = e.valid;
  }
  const double Qs = groups_ > 0 ? ws_.QMD[4 * groups_ - 3] : 0;
  for (int k = 0; k < count_o; ++k) {
    Orders& x = *o[k];
    if (x.done == ALL_ORDERS) continue;
    // All 24 formed, the ones made already taken again to the same bits;
    // a set whose bounds were just made still has its matrices in the
    // batch.
    if (batch.queued() + 24 > lanes::BATCH) batch.flush();
    if (batch.queued() == 0 && batch_set_ == x.set) {
      std::memcpy(batch.den(), batch_den_, sizeof batch_den_);
    } else {
      batch_set_ = 0;
      set_matrices(x.set, batch.batch(), batch.queued(), batch.den() + batch.queued());
    }
    batch.queue(24, Qs, x.ex);
    x.done = ALL_ORDERS;
  }
  batch.flush();
}

void BoundTable::make_exact(Entries& e, std::uint64_t want) {
  // Of distinct vertices only: a repeated one is never asked for.
  const lanes::Row r = row_of(e.g, e.i1, e.i2, e.i3);
  if (!e.ex) e.ex = take(n_);
  // The whole row by the row kernel. Where some matrix does not converge,
  // perhaps one of a repeated vertex that nothing reads, the entries of
  // distinct vertices in batches, which stop the run when one of them does
  // not converge.
  if (e.done == 0 && want == e.valid && lanes::row_entries(kern_, r, e.ex)) {
    e.done = want;
    return;
  }
  bounds::ExactBatch batch(kern_, ws_.MB);
  batch_set_ = 0;
  for (std::uint64_t f = want; f; f &= f - 1) batch.add(r, std::countr_zero(f), e.ex + (std::countr_zero(f) - 1));
  batch.flush();
  e.done |= want;
}

void BoundTable::make(Entries* const* r, const std::uint64_t* want, int count) {
  bounds::ExactBatch batch(kern_, ws_.MB);
  for (int k = 0; k < count; ++k) {
    Entries& e = *r[k];
    // Marked made as they are queued: an entry asked for twice is queued
    // once.
    const std::uint64_t w = want[k] & ~e.done;
    if (!w) continue;
    const lanes::Row row = row_of(e.g, e.i1, e.i2, e.i3);
    if (!e.ex) e.ex = take(n_);
    batch_set_ = 0;
    for (std::uint64_t f = w; f; f &= f - 1) batch.add(row, std::countr_zero(f), e.ex + (std::countr_zero(f) - 1));
    e.done |= w;
  }
  batch.flush();
}

}  // namespace korva::match
