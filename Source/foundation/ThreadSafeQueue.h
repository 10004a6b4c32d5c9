#pragma once
// Unbounded FIFO handed between threads: many producers, exactly one consumer.
// A poll of an empty queue (tryPop, empty) reads one atomic count and takes no lock, so a thread
// that polls every step pays nothing while nothing arrives.

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
      size_.store(queue_.size(), std::memory_order_release);
    }
    condition_.notify_one();
  }
  // Moves the value in (for elements that own what cannot be copied) and wakes one consumer.
  void push(T&& value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
      size_.store(queue_.size(), std::memory_order_release);
    }
    condition_.notify_one();
  }

  // Blocks until an element is queued, then moves the front element out.
  void pop(T& out) {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return !queue_.empty(); });
    out = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
  }

  // Moves the front element out without waiting; false when the queue is empty.
  bool tryPop(T& out) {
    if (size_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_release);
    return true;
  }

  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  std::deque<T> queue_;
  std::atomic<size_t> size_{0};  // queue_.size(), written under mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
};
