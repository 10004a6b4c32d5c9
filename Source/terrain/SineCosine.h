#pragma once
// The sine and cosine of one angle, the engine's own, for the planet's pre-generation: one value at
// a time (sinCos) and two or four side by side (sinCosLanes), each lane with the very bits the
// one-at-a-time form gives for it.
//
// Why not libm's: glibc picks among several sin/cos variants by what the processor offers (with
// or without fused multiply-add and AVX2), and the variants round some arguments differently, so
// the planet a seed made depended on the processor and the libm of the server that made it. These
// functions are plain IEEE double additions and multiplications in a fixed order (the build
// contracts no a * b + c, and nothing here calls std::fma). With them and the arc cosine of
// ArcCosine.h the pre-generation and the generator of the finer terrain (TerrainGenerator) call
// no libm function that rounds by processor: what else they take from libm (square roots, floor,
// fmod, fabs) is exact or correctly rounded everywhere, so a seed gives the same planet on every
// x86-64 processor, on the server and on every client.
// Worlds made before keep their planet: the server stores the pre-generation with the world and
// clients download it from there.
//
// Accuracy: within 1 ulp of the true sine and cosine (not always the nearest double) for every
// |x| <= kSineCosineBound, about 1.6e6. The contract beyond that: NaN for both, as for an infinity
// or a NaN. The pre-generation's angles stay below 20.
//
// How: x is reduced to r = x - n pi/2, n the integer nearest x 2/pi (so |r| <= pi/4, a hair more
// where rounding x 2/pi moves it across a half), carried as two doubles r + c. pi/2 is split into
// three parts of 33 bits, whose products with n (below 2^20) are exact, and a 53-bit tail, which
// leaves r accurate to far below its last bit even where x lies close to a multiple of pi/2. Then
// polynomials on [-pi/4, pi/4] give the sine and the cosine of r + c (the well-known minimax
// coefficients of fdlibm's kernels, degree 13 and 14), and n mod 4 picks which is which and their
// signs. |x| <= pi/4 needs no reduction (c = 0).

#include <cstdint>
#include <limits>

#include "terrain/DoubleLanes.h"

struct SineCosine {
  double sin, cos;
};

// The largest |x| the functions accept: 2^20 pi/2 (rounded down).
constexpr double kSineCosineBound = 0x1p20 * 0x1.921fb54442d18p0;

namespace sine_cosine {

constexpr double kQuarterPi = 0x1.921fb54442d18p-1;  // pi/4 rounded to nearest (below pi/4)
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// pi/2 = kHalfPi1 + kHalfPi2 + kHalfPi3 + kHalfPiTail to about 150 bits; the first three have 33
// significant bits each.
constexpr double kHalfPi1 = 0x1.921fb544p0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2ep-69;
constexpr double kHalfPiTail = 0x1.b839a252049c1p-104;
// Added and taken away again, rounds a double below 2^51 to the nearest integer (ties to even); in
// between, the integer's low bits are the low bits of the sum's representation.
constexpr double kRoundingShift = 0x1.8p52;

constexpr double kS1 = -0x1.5555555555549p-3, kS2 = 0x1.111111110f8a6p-7,
                 kS3 = -0x1.a01a019c161d5p-13, kS4 = 0x1.71de357b1fe7dp-19,
                 kS5 = -0x1.ae5e68a2b9cebp-26, kS6 = 0x1.5d93a5acfd57cp-33;
constexpr double kC1 = 0x1.555555555554cp-5, kC2 = -0x1.6c16c16c15177p-10,
                 kC3 = 0x1.a01a019cb159p-16, kC4 = -0x1.27e4f809c52adp-22,
                 kC5 = 0x1.1ee9ebdb4b1c4p-29, kC6 = -0x1.8fae9be8838d4p-37;

// The steps below are written once for a double and for vectors of them (V), so that every form
// does the same operations in the same order; I is the matching unsigned 64-bit integer (or vector
// of them).

// They take and give vectors by reference: a template made outside the four-lane code's AVX2
// target must not pass a four-lane vector by value (its calling convention differs there), even
// though every call is inlined.

// sin(r + c) for |r| <= pi/4 (and a little beyond), |c| <= ulp(r) / 2.
template <class V>
[[gnu::always_inline]] inline void sinKernel(const V& r, const V& c, V& out) {
  const V z = r * r;
  const V w = z * z;
  const V p = kS2 + z * (kS3 + z * kS4) + z * w * (kS5 + z * kS6);
  const V v = z * r;
  out = r - ((z * (0.5 * c - v * p) - c) - v * kS1);
}

// cos(r + c) likewise: 1 - z/2 is taken apart so that its rounding error is carried.
template <class V>
[[gnu::always_inline]] inline void cosKernel(const V& r, const V& c, V& out) {
  const V z = r * r;
  const V w = z * z;
  const V p = z * (kC1 + z * (kC2 + z * kC3)) + w * w * (kC4 + z * (kC5 + z * kC6));
  const V half = 0.5 * z;
  const V one = 1.0 - half;
  out = one + (((1.0 - one) - half) + (z * p - r * c));
}

// a + b as s + e exactly.
template <class V>
[[gnu::always_inline]] inline void twoSum(const V& a, const V& b, V& s, V& e) {
  s = a + b;
  const V bs = s - a;
  e = (a - (s - bs)) + (b - bs);
}

// x - n pi/2 as r + c (|c| <= ulp(r) / 2), n the integer nearest x 2/pi, for |x| <= the bound;
// `shifted` is n + kRoundingShift, whose representation holds n mod 4 in its lowest bits.
template <class V>
[[gnu::always_inline]] inline void reduce(const V& x, V& r, V& c, V& shifted) {
  shifted = x * kTwoOverPi + kRoundingShift;
  const V n = shifted - kRoundingShift;
  const V r1 = x - n * kHalfPi1;  // exact: n kHalfPi1 is, and lies within a factor 2 of x
  V r2, e2, r3, e3;
  twoSum(r1, -(n * kHalfPi2), r2, e2);
  twoSum(r2, -(n * kHalfPi3), r3, e3);
  const V low = (e2 + e3) - n * kHalfPiTail;
  r = r3 + low;
  c = (r3 - r) + low;
}

// Both kernels of r + c and the quadrant q (n mod 4, in the low bits of `quadrant`): sin x is
// sin r, cos r, -sin r, -cos r for q = 0 to 3, cos x is cos r, -sin r, -cos r, sin r.
template <class V, class I>
[[gnu::always_inline]] inline void sinCosOfQuadrant(const V& r, const V& c, const I& quadrant,
                                                     V& sinOut, V& cosOut) {
  V sinR, cosR;
  sinKernel(r, c, sinR);
  cosKernel(r, c, cosR);
  const I s = __builtin_bit_cast(I, sinR), k = __builtin_bit_cast(I, cosR);
  const I swap = -(quadrant & 1);                // all ones where q is odd
  const I sinSign = (quadrant & 2) << 62;        // q = 2, 3
  const I cosSign = ((quadrant + 1) & 2) << 62;  // q = 1, 2
  sinOut = __builtin_bit_cast(V, ((s & ~swap) | (k & swap)) ^ sinSign);
  cosOut = __builtin_bit_cast(V, ((k & ~swap) | (s & swap)) ^ cosSign);
}

// The lanes' form of sinCos below, with `reduceAny` false when every lane lies within pi/4 (then
// the kernels alone run).
template <class V, class I>
[[gnu::always_inline]] inline void sinCosLanesOf(const V& x, V& sinOut, V& cosOut, bool reduceAny) {
  if (!reduceAny) {
    const V zero{};
    sinKernel(x, zero, sinOut);
    cosKernel(x, zero, cosOut);
    return;
  }
  const V a = __builtin_bit_cast(V, __builtin_bit_cast(I, x) & INT64_MAX);  // |x|
  const I small = reinterpret_cast<I>(a <= kQuarterPi);
  const I inRange = reinterpret_cast<I>(a <= kSineCosineBound);
  V r, c, shifted;
  reduce(x, r, c, shifted);
  const I xBits = __builtin_bit_cast(I, x);
  r = __builtin_bit_cast(V, (xBits & small) | (__builtin_bit_cast(I, r) & ~small));
  c = __builtin_bit_cast(V, __builtin_bit_cast(I, c) & ~small);
  V s, k;
  const I quadrant = __builtin_bit_cast(I, shifted) & ~small;
  sinCosOfQuadrant(r, c, quadrant, s, k);
  const I nan = I{} | __builtin_bit_cast(uint64_t, std::numeric_limits<double>::quiet_NaN());
  sinOut = __builtin_bit_cast(V, (__builtin_bit_cast(I, s) & inRange) | (nan & ~inRange));
  cosOut = __builtin_bit_cast(V, (__builtin_bit_cast(I, k) & inRange) | (nan & ~inRange));
}

}  // namespace sine_cosine

// sin x and cos x; NaN for both where |x| > kSineCosineBound, x is infinite or a NaN.
inline SineCosine sinCos(double x) {
  using namespace sine_cosine;
  const double a = __builtin_bit_cast(double, __builtin_bit_cast(uint64_t, x) & INT64_MAX);
  SineCosine out;
  if (a <= kQuarterPi) {
    sinKernel(x, 0.0, out.sin);
    cosKernel(x, 0.0, out.cos);
    return out;
  }
  if (!(a <= kSineCosineBound)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  double r, c, shifted;
  reduce(x, r, c, shifted);
  sinCosOfQuadrant(r, c, __builtin_bit_cast(uint64_t, shifted), out.sin, out.cos);
  return out;
}

// sinCos lane by lane, each lane with the bits sinCos gives for it.
[[gnu::always_inline]] inline void sinCosLanes(Lanes x, Lanes& sinOut, Lanes& cosOut) {
  typedef uint64_t Bits __attribute__((vector_size(16)));
  const Lanes a = __builtin_bit_cast(Lanes, __builtin_bit_cast(Bits, x) & INT64_MAX);
  const bool reduceAny = laneSigns(reinterpret_cast<Lanes>(a <= sine_cosine::kQuarterPi)) != 3;
  sine_cosine::sinCosLanesOf<Lanes, Bits>(x, sinOut, cosOut, reduceAny);
}

#pragma GCC push_options
#pragma GCC target("avx2")
[[gnu::always_inline]] inline void sinCosLanes(Lanes4 x, Lanes4& sinOut, Lanes4& cosOut) {
  typedef uint64_t Bits4 __attribute__((vector_size(32)));
  const Lanes4 a = __builtin_bit_cast(Lanes4, __builtin_bit_cast(Bits4, x) & INT64_MAX);
  const bool reduceAny = laneSigns(reinterpret_cast<Lanes4>(a <= sine_cosine::kQuarterPi)) != 15;
  sine_cosine::sinCosLanesOf<Lanes4, Bits4>(x, sinOut, cosOut, reduceAny);
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
[[gnu::always_inline]] inline void sinCosLanes(Lanes8 x, Lanes8& sinOut, Lanes8& cosOut) {
  typedef uint64_t Bits8 __attribute__((vector_size(64)));
  const Lanes8 a = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Bits8, x) & INT64_MAX);
  const bool reduceAny = laneSigns(reinterpret_cast<Lanes8>(a <= sine_cosine::kQuarterPi)) != 255;
  sine_cosine::sinCosLanesOf<Lanes8, Bits8>(x, sinOut, cosOut, reduceAny);
}
#pragma GCC pop_options
