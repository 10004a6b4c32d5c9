#include "terrain/ParallelRunner.h"

#include <algorithm>

#include "platform/EngineThread.h"

ParallelRunner::ParallelRunner(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    workers_.push_back(platform::startEngineThread([this] { workerMain(); }));
  }
}

ParallelRunner::~ParallelRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ParallelRunner::takeItems() {
  for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
    try {
      (*item_)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      next_.store(count_);  // the others stop taking items
    }
  }
}

void ParallelRunner::workerMain() {
  uint64_t seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    if (!item_) continue;  // that loop ended before this thread got to run
    ++busyWorkers_;
    lock.unlock();
    takeItems();
    lock.lock();
    if (--busyWorkers_ == 0) finished_.notify_one();
  }
}

void ParallelRunner::forEach(size_t count, const std::function<void(size_t)>& item) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    item_ = &item;
    count_ = count;
    next_.store(0);
    error_ = nullptr;
    ++round_;
  }
  wake_.notify_all();
  // Every item is taken once this returns; the loop is over when the threads that took some are
  // done with them. A thread that has not woken yet takes none, so it is not waited for.
  takeItems();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busyWorkers_ == 0; });
    item_ = nullptr;
    count_ = 0;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}
