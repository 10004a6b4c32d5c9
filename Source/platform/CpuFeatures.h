#pragma once
// What the processor offers beyond the x86-64 baseline the engine is built for: code with wider
// vector paths compiled for these asks here before taking them (each keeps a plain path).

namespace platform {

// Each is asked once: the answer is not known yet while the program's statics are made.
inline bool processorHasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

inline bool processorHasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}

}  // namespace platform
