#pragma once
// Two doubles worked on side by side: every operation is the one on a single double, done on two
// independent values at once (the same rounding, so the same bits as one at a time). For loops
// whose steps each wait on the one before: two such chains in one instruction stream.

#include <emmintrin.h>
#include <immintrin.h>

#include <glm/vec3.hpp>

typedef double Lanes __attribute__((vector_size(16)));

struct Lanes3 {
  Lanes x, y, z;
};

inline Lanes3 lanesOf(const glm::dvec3& a, const glm::dvec3& b) {
  return {Lanes{a.x, b.x}, Lanes{a.y, b.y}, Lanes{a.z, b.z}};
}
inline glm::dvec3 laneOf(const Lanes3& v, int lane) {
  return glm::dvec3(v.x[lane], v.y[lane], v.z[lane]);
}
// Each lane rounded to float and back (static_cast<float> of each).
inline Lanes roundLanesToFloat(Lanes x) {
  typedef float Floats __attribute__((vector_size(8)));
  return __builtin_convertvector(__builtin_convertvector(x, Floats), Lanes);
}
inline Lanes sqrtLanes(Lanes x) {
  return reinterpret_cast<Lanes>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
}
// std::max(a, b) and std::min(a, b) lane by lane, (a < b) ? b : a and (b < a) ? b : a, NaNs and
// signed zeros included: maxpd and minpd give their first operand only where it compares greater
// (less) than the second, so each takes b first.
inline Lanes maxLanes(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(
      _mm_max_pd(reinterpret_cast<__m128d>(b), reinterpret_cast<__m128d>(a)));
}
inline Lanes minLanes(Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>(
      _mm_min_pd(reinterpret_cast<__m128d>(b), reinterpret_cast<__m128d>(a)));
}
inline Lanes3 operator+(const Lanes3& a, const Lanes3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Lanes3 operator-(const Lanes3& a, const Lanes3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Lanes3 operator*(const Lanes3& a, Lanes s) { return {a.x * s, a.y * s, a.z * s}; }
// glm::cross, glm::dot, glm::length and glm::normalize, term for term.
inline Lanes3 crossLanes(const Lanes3& x, const Lanes3& y) {
  return {x.y * y.z - y.y * x.z, x.z * y.x - y.z * x.x, x.x * y.y - y.x * x.y};
}
inline Lanes dotLanes(const Lanes3& a, const Lanes3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Lanes lengthLanes(const Lanes3& v) { return sqrtLanes(dotLanes(v, v)); }
inline Lanes3 normalizeLanes(const Lanes3& v) {
  return v * (Lanes{1.0, 1.0} / sqrtLanes(dotLanes(v, v)));
}
// The sign bits of the lanes, lane l in bit l: for a comparison's result (all ones where true),
// whether each lane holds.
inline int laneSigns(Lanes x) { return _mm_movemask_pd(reinterpret_cast<__m128d>(x)); }

// Whether the terrain's lane code takes its four-lane forms: where the processor has AVX2, unless
// turned off. Both widths give the same bits. allowFourLanes(false) makes every pre-generation
// and river look-up begun afterwards take the two-lane forms (tests compare the two); it returns
// whether the processor has the four-lane ones.
bool fourLanesInUse();
bool allowFourLanes(bool allowed);

// Whether the rainfall traces of the pre-generation take their eight-lane form: where the
// processor has AVX-512 and four lanes are in use, unless turned off. All widths give the same
// bits. allowEightLanes(false) makes every pre-generation begun afterwards take a narrower form
// (tests compare them); it returns whether the processor has the eight-lane one.
bool eightLanesInUse();
bool allowEightLanes(bool allowed);

// Four doubles side by side, for code compiled for processors with AVX2 (callers ask
// fourLanesInUse() first): the same operations, each lane with the bits of the two-lane ones. Nothing
// here enables fused multiply-add, and the build contracts no a * b + c.
#pragma GCC push_options
#pragma GCC target("avx2")

typedef double Lanes4 __attribute__((vector_size(32)));

struct Lanes4x3 {
  Lanes4 x, y, z;
};

// (vcvtpd2ps and vcvtps2pd, one each: the compiler splits the conversion back to double of a
// generic vector into halves.)
inline Lanes4 roundLanesToFloat(Lanes4 x) {
  return reinterpret_cast<Lanes4>(_mm256_cvtps_pd(_mm256_cvtpd_ps(reinterpret_cast<__m256d>(x))));
}
inline Lanes4 sqrtLanes(Lanes4 x) {
  return reinterpret_cast<Lanes4>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x)));
}
inline Lanes4 maxLanes(Lanes4 a, Lanes4 b) {
  return reinterpret_cast<Lanes4>(
      _mm256_max_pd(reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(a)));
}
inline Lanes4 minLanes(Lanes4 a, Lanes4 b) {
  return reinterpret_cast<Lanes4>(
      _mm256_min_pd(reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(a)));
}
inline Lanes4x3 operator+(const Lanes4x3& a, const Lanes4x3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Lanes4x3 operator-(const Lanes4x3& a, const Lanes4x3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Lanes4x3 operator*(const Lanes4x3& a, Lanes4 s) { return {a.x * s, a.y * s, a.z * s}; }
inline Lanes4x3 crossLanes(const Lanes4x3& x, const Lanes4x3& y) {
  return {x.y * y.z - y.y * x.z, x.z * y.x - y.z * x.x, x.x * y.y - y.x * x.y};
}
inline Lanes4 dotLanes(const Lanes4x3& a, const Lanes4x3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Lanes4 lengthLanes(const Lanes4x3& v) { return sqrtLanes(dotLanes(v, v)); }
inline int laneSigns(Lanes4 x) { return _mm256_movemask_pd(reinterpret_cast<__m256d>(x)); }
inline Lanes4x3 normalizeLanes(const Lanes4x3& v) {
  return v * (Lanes4{1.0, 1.0, 1.0, 1.0} / sqrtLanes(dotLanes(v, v)));
}

#pragma GCC pop_options

// Eight doubles side by side, for code compiled for processors with AVX-512 (callers ask
// eightLanesInUse() first): the same operations again, each lane with the bits of the narrower
// forms.
#pragma GCC push_options
#pragma GCC target("avx512f")

typedef double Lanes8 __attribute__((vector_size(64)));

struct Lanes8x3 {
  Lanes8 x, y, z;
};

// (The masked forms with every lane chosen: the plain ones start from an undefined vector, which
// g++ 12 takes for an uninitialised one.)
inline Lanes8 roundLanesToFloat(Lanes8 x) {
  const __m512d v = reinterpret_cast<__m512d>(x);
  const __m256 floats = _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xFF, v);
  return reinterpret_cast<Lanes8>(_mm512_mask_cvtps_pd(v, 0xFF, floats));
}
inline Lanes8 sqrtLanes(Lanes8 x) {
  const __m512d v = reinterpret_cast<__m512d>(x);
  return reinterpret_cast<Lanes8>(_mm512_mask_sqrt_pd(v, 0xFF, v));
}
inline Lanes8 maxLanes(Lanes8 a, Lanes8 b) {
  const __m512d x = reinterpret_cast<__m512d>(a), y = reinterpret_cast<__m512d>(b);
  return reinterpret_cast<Lanes8>(_mm512_mask_max_pd(x, 0xFF, y, x));
}
inline Lanes8 minLanes(Lanes8 a, Lanes8 b) {
  const __m512d x = reinterpret_cast<__m512d>(a), y = reinterpret_cast<__m512d>(b);
  return reinterpret_cast<Lanes8>(_mm512_mask_min_pd(x, 0xFF, y, x));
}
inline Lanes8x3 operator+(const Lanes8x3& a, const Lanes8x3& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Lanes8x3 operator-(const Lanes8x3& a, const Lanes8x3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Lanes8x3 operator*(const Lanes8x3& a, Lanes8 s) { return {a.x * s, a.y * s, a.z * s}; }
inline Lanes8x3 crossLanes(const Lanes8x3& x, const Lanes8x3& y) {
  return {x.y * y.z - y.y * x.z, x.z * y.x - y.z * x.x, x.x * y.y - y.x * x.y};
}
inline Lanes8 dotLanes(const Lanes8x3& a, const Lanes8x3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Lanes8 lengthLanes(const Lanes8x3& v) { return sqrtLanes(dotLanes(v, v)); }
// The sign bits, as laneSigns above: a lane's 64 bits taken as an integer are negative exactly
// where its sign bit is set.
inline int laneSigns(Lanes8 x) {
  return _mm512_cmplt_epi64_mask(reinterpret_cast<__m512i>(x), _mm512_setzero_si512());
}

#pragma GCC pop_options
