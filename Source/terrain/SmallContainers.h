#pragma once
// Compact containers for the terrain's records and the scratch state of its queries: a vector
// that keeps its first N elements inside the object (no allocation until it grows beyond them),
// and a map kept as a sorted array on top of it. Both hold trivially copyable elements only, are
// copyable and movable, and hand out plain pointers as iterators.
//
// SmallSortedMap stands where an ordered map of a few entries would cost one allocation per entry
// (a vertex's leaf faces, its split edges): iteration runs in ascending key order, entries are
// `first`/`second` pairs, and the usual find/count/at/[]/erase/insert_or_assign are there.
// Inserting or erasing moves the entries behind, so pointers to entries last only until the next
// change, as with a vector.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>

template <class T, uint32_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { takeFrom(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      takeFrom(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  T* data() { return onHeap() ? storage_.heap : local(); }
  const T* data() const { return onHeap() ? storage_.heap : local(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t capacity() const { return capacity_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void clear() { size_ = 0; }
  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T copy = value;  // `value` may live in the storage that grows
      grow(size_ + 1);
      data()[size_++] = copy;
      return;
    }
    data()[size_++] = value;
  }
  void pop_back() { --size_; }
  void resize(uint32_t count, const T& value = T()) {
    reserve(count);
    for (uint32_t i = size_; i < count; ++i) data()[i] = value;
    size_ = count;
  }
  void reserve(uint32_t count) {
    if (count > capacity_) grow(count);
  }
  template <class It>
  void assign(It first, It last) {
    const auto count = static_cast<uint32_t>(std::distance(first, last));
    size_ = 0;
    reserve(count);
    std::copy(first, last, data());
    size_ = count;
  }
  // Inserts before `position`; returns the inserted element.
  T* insert(const T* position, const T& value) {
    const uint32_t index = static_cast<uint32_t>(position - data());
    const T copy = value;
    if (size_ == capacity_) grow(size_ + 1);
    T* base = data();
    std::memmove(static_cast<void*>(base + index + 1), base + index, (size_ - index) * sizeof(T));
    base[index] = copy;
    ++size_;
    return base + index;
  }
  // Removes the element at `position`; returns the element that took its place.
  T* erase(const T* position) {
    const uint32_t index = static_cast<uint32_t>(position - data());
    T* base = data();
    std::memmove(static_cast<void*>(base + index), base + index + 1, (size_ - index - 1) * sizeof(T));
    --size_;
    return base + index;
  }

  bool operator==(const SmallVector& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

 private:
  bool onHeap() const { return capacity_ > N; }
  T* local() { return std::launder(reinterpret_cast<T*>(storage_.bytes)); }
  const T* local() const { return std::launder(reinterpret_cast<const T*>(storage_.bytes)); }

  void grow(uint32_t needed) {
    uint32_t capacity = std::max<uint32_t>(capacity_ * 2, 4);
    capacity = std::max(capacity, needed);
    T* bigger = static_cast<T*>(std::malloc(sizeof(T) * capacity));
    if (!bigger) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(static_cast<void*>(bigger), data(), sizeof(T) * size_);
    release();
    storage_.heap = bigger;
    capacity_ = capacity;
  }
  void release() {
    if (onHeap()) std::free(storage_.heap);
    capacity_ = N;
  }
  void takeFrom(SmallVector& other) {
    size_ = other.size_;
    if (other.onHeap()) {
      storage_.heap = other.storage_.heap;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    } else if (size_ > 0) {
      std::memcpy(static_cast<void*>(local()), other.local(), sizeof(T) * size_);
    }
    other.size_ = 0;
  }

  union Storage {
    T* heap;
    alignas(T) unsigned char bytes[N > 0 ? N * sizeof(T) : 1];
  } storage_;
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
};

// One entry of a SmallSortedMap.
template <class K, class V>
struct SmallMapEntry {
  K first;
  V second;
  bool operator==(const SmallMapEntry& other) const = default;
};

template <class K, class V, uint32_t N, class Less = std::less<K>>
class SmallSortedMap {
 public:
  using value_type = SmallMapEntry<K, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }
  uint32_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator find(const K& key) {
    iterator it = lowerBound(key);
    return it != end() && !Less()(key, it->first) ? it : end();
  }
  const_iterator find(const K& key) const {
    return const_cast<SmallSortedMap*>(this)->find(key);
  }
  size_t count(const K& key) const { return find(key) != end() ? 1 : 0; }
  bool contains(const K& key) const { return find(key) != end(); }
  V& at(const K& key) {
    iterator it = find(key);
    if (it == end()) throw std::out_of_range("SmallSortedMap::at: no such key");
    return it->second;
  }
  const V& at(const K& key) const { return const_cast<SmallSortedMap*>(this)->at(key); }

  // The value of `key`, inserted value-initialised when absent.
  V& operator[](const K& key) {
    iterator it = lowerBound(key);
    if (it == end() || Less()(key, it->first)) it = entries_.insert(it, value_type{key, V{}});
    return it->second;
  }
  void insert_or_assign(const K& key, const V& value) { (*this)[key] = value; }

  size_t erase(const K& key) {
    iterator it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator position) { return entries_.erase(position); }

  bool operator==(const SmallSortedMap& other) const { return entries_ == other.entries_; }

 private:
  iterator lowerBound(const K& key) {
    // A handful of entries: a straight scan beats a binary search.
    iterator it = begin();
    const iterator last = end();
    while (it != last && Less()(it->first, key)) ++it;
    return it;
  }

  SmallVector<value_type, N> entries_;
};
