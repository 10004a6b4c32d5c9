#include "platform/EngineThread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

size_t pageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

}  // namespace

ThreadSignalStack::ThreadSignalStack() : owner_(std::this_thread::get_id()) {
  const size_t guard = pageSize();
  void* mapping = mmap(nullptr, guard + kThreadSignalStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A handler that overruns the alternate stack faults on the guard page instead of writing into
  // whatever memory lies below it.
  mprotect(mapping, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = kThreadSignalStackSize;
  stack.ss_flags = 0;
  stack_t previous{};
  if (sigaltstack(&stack, &previous) != 0) {
    munmap(mapping, guard + kThreadSignalStackSize);
    return;
  }
  mapping_ = mapping;
  hadPrevious_ = !(previous.ss_flags & SS_DISABLE);
  previousBase_ = previous.ss_sp;
  previousSize_ = previous.ss_size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!mapping_ || std::this_thread::get_id() != owner_) return;
  stack_t stack{};
  if (hadPrevious_) {
    stack.ss_sp = previousBase_;
    stack.ss_size = previousSize_;
    stack.ss_flags = 0;
  } else {
    stack.ss_flags = SS_DISABLE;
  }
  // Only memory the thread no longer uses for signals is given back.
  if (sigaltstack(&stack, nullptr) != 0) return;
  munmap(mapping_, pageSize() + kThreadSignalStackSize);
  mapping_ = nullptr;
}

const void* ThreadSignalStack::base() const {
  return mapping_ ? static_cast<const char*>(mapping_) + pageSize() : nullptr;
}

}  // namespace platform
