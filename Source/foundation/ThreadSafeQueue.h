#pragma once
// Unbounded FIFO handed between threads: many producers, exactly one consumer.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  // Appends a copy and wakes one waiting consumer.
  void push(const T& value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(value);
    }
    condition_.notify_one();
  }
  // Moves the value in (for elements that own what cannot be copied) and wakes one consumer.
  void push(T&& value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
    }
    condition_.notify_one();
  }

  // Blocks until an element is queued, then moves the front element out.
  void pop(T& out) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return !queue_.empty(); });
    out = std::move(queue_.front());
    queue_.pop_front();
  }

  // Moves the front element out without waiting; false when the queue is empty.
  bool tryPop(T& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 private:
  std::deque<T> queue_;
  std::mutex mutex_;
  std::condition_variable condition_;
};
