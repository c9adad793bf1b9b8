// The window of the structure loop (pipeline.cpp): the structures between
// their reading and the writing of their records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "driver/reports.h"
#include "state/workers.h"

namespace korva {

// What the window keeps of an item in flight (guarded by the window).
struct InFlight {
  bool ready = false;   // its work has ended: its turn may come
  bool handed = false;  // its work was handed to the workers
};

// A ring of a bounded number of items in flight, taken in the order they
// were put in, so that memory stays flat however many structures a run
// has. Items are made when the window first grows to them; when one cannot
// be made for want of memory, the window shrinks to those it has. The main
// thread puts items in and takes them out; work handed to the workers marks
// its item ready from there.
template <class T>
class Window {
 public:
  using Make = std::function<std::unique_ptr<T>()>;

  Window(int capacity, Make make) : ring_(std::size_t(capacity)), make_(std::move(make)) {}

  // Leaving by a stop, work may still be running on the items: it is
  // cancelled, and waited for before the items go.
  ~Window() {
    std::unique_lock<std::mutex> lock(mu_);
    if (busy_ == 0) return;
    workers::cancel();
    closing_ = true;
    until(lock, [this] { return busy_ == 0; });
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int capacity() const { return int(ring_.size()); }
  bool full() const { return count_ == capacity(); }
  bool empty() const { return count_ == 0; }

  // The next free item; it joins the window with push(). Null when there
  // is no memory to make it: the window has shrunk to the items it has made
  // (none made: std::bad_alloc).
  T* next() {
    const std::size_t k = (head_ + count_) % ring_.size();
    if (!ring_[k]) {
      // Items are made in ring order, so those made are ring_[0..k).
      std::unique_ptr<T> made;
      try {
        made = make_();
      } catch (const std::bad_alloc&) {
      }
      if (!made) {
        if (k == 0) throw std::bad_alloc();
        ring_.resize(k);
        head_ %= k;
        return nullptr;
      }
      ring_[k] = std::move(made);
    }
    T& f = *ring_[k];
    f.ready = false;
    f.handed = false;
    return &f;
  }
  void push() { ++count_; }

  int size() const { return count_; }

  // The k-th oldest item (0: the oldest), ready or not.
  T& at(int k) { return *ring_[(head_ + std::size_t(k)) % ring_.size()]; }

  // Waits until item f of the window is ready. Only the item waited for
  // wakes the waiter, so that it wakes once however many others get ready.
  void wait(T& f) {
    std::unique_lock<std::mutex> lock(mu_);
    awaited_ = &f;
    until(lock, [&] { return f.ready; });
    awaited_ = nullptr;
  }

  // The oldest item, once it is ready.
  T& oldest() {
    T& f = at(0);
    wait(f);
    return f;
  }
  bool oldest_ready() {
    std::lock_guard<std::mutex> lock(mu_);
    return ring_[head_]->ready;
  }
  void pop() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }

  // The work of f is handed to the workers; the work of f has ended.
  void handed(T& f) {
    std::lock_guard<std::mutex> lock(mu_);
    f.handed = true;
    ++busy_;
  }
  void ready(T& f) {
    std::lock_guard<std::mutex> lock(mu_);
    if (f.handed) --busy_;
    f.ready = true;
    if (&f == awaited_ || (closing_ && busy_ == 0)) changed_.notify_all();
  }

 private:
  // Waits until `done` holds, taking queued work meanwhile: the main
  // thread is one of the threads that measure.
  template <class Done>
  void until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      lock.unlock();
      const bool helped = workers::help();
      lock.lock();
      if (!helped) changed_.wait(lock, done);
    }
  }

  std::vector<std::unique_ptr<T>> ring_;
  Make make_;
  std::size_t head_ = 0;
  int count_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int busy_ = 0;            // items handed to the workers and not yet ready
  T* awaited_ = nullptr;    // the item the main thread waits for
  bool closing_ = false;    // the window waits for every item to be ready
};

// The slot measures that the structure loop has taken since it began.
long measures_taken();

}  // namespace korva
