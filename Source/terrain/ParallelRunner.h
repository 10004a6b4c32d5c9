#pragma once
// Runs the items of a loop on the calling thread and a few engine threads at once: for work whose
// items are independent (each writes only its own results), so the outcome does not depend on
// which thread took which item. The threads start with the runner and end with it; loops run one
// after another through the same threads.
//
// Made, used and destroyed by one thread. An exception thrown by an item is rethrown by forEach on
// the calling thread once every thread has stopped taking items.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ParallelRunner {
 public:
  // `threads` in all, the calling thread included; 0 means one per hardware thread.
  explicit ParallelRunner(unsigned threads);
  ~ParallelRunner();
  ParallelRunner(const ParallelRunner&) = delete;
  ParallelRunner& operator=(const ParallelRunner&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls item(i) once for every i in [0, count), in no particular order and on any thread;
  // returns when all calls have returned.
  void forEach(size_t count, const std::function<void(size_t)>& item);

 private:
  void workerMain();
  void takeItems();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(size_t)>* item_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t round_ = 0;
  unsigned busyWorkers_ = 0;  // threads working on the current loop's items
  bool stopping_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};
