#pragma once
// The world's river network: laid once per world and seed over the icosahedron subdivided to
// level 7 (same face and vertex IDs as the terrain's), then queried for any direction. Everything
// comes from the seed through hashes and seeded noise, so every side builds the same network.
//
// The network grows from hashed start faces across neighbouring level-7 faces until no face is
// left; each grown face is stronger than the one it grew from. A vertex's river value is the mean
// strength of its faces (biased so the mean sits near 0.5); `riverAt` interpolates it and, when
// asked, the distance to the nearest course segment between face centres.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "terrain/HugePageAllocator.h"
#include "terrain/Noise3DFast.h"
#include "terrain/TerrainIDs.h"

class VXLuaRef;

class TerrainRiverGen {
 public:
  static constexpr int kRiverLevel = 7;
  static constexpr uint32_t kVertCount = 10 * 16384 + 2;     // 163842
  static constexpr uint32_t kLevel7PerBaseFace = 16384;      // 4^7
  static constexpr uint32_t kLevel7FaceCount = 20 * kLevel7PerBaseFace;  // 327680
  // Faces of levels 0 to 6 come first in faces(), then the level-7 faces in the order of their
  // paths (see buildSphere): a level-7 face's index is kFirstLevel7 plus its level7Index.
  static constexpr uint32_t kFirstLevel7 = 20 * ((kLevel7PerBaseFace - 1) / 3);  // 109220
  static constexpr uint32_t kFaceCount = kFirstLevel7 + kLevel7FaceCount;         // 436900
  static constexpr uint32_t kFrontierCapacity = 4 * 16384;   // 65536
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  struct RiverVert {
    VertID id = 0;
    glm::dvec3 position{0.0};
    uint32_t faces[6] = {kNone, kNone, kNone, kNone, kNone, kNone};  // level-7 faces (indices)
    int32_t faceCount = 0;
    float value = 0.0f;
  };

  struct RiverFace {
    FaceID id = 0;
    uint32_t verts[3] = {kNone, kNone, kNone};
    uint32_t firstChild = kNone;       // the four children are consecutive
    uint32_t parent = kNone;
    uint32_t riverParent = kNone;
    uint32_t riverChildren[3] = {kNone, kNone, kNone};
    uint32_t level7Index = kNone;      // position in level7Faces (level-7 faces only)
    float strength = 0.0f;
    uint16_t lengthToEnd = 0;
    uint8_t riverChildCount = 0;
    uint8_t isRiver = 0;
    uint8_t reported = 0;
    uint8_t level = 0;
  };

  // `options` is the scripts' world-generation option table, or null.
  TerrainRiverGen(int levels, int32_t seed, const VXLuaRef* options);
  // The same with the first "scales" slider given directly (0.5 when the table has none).
  TerrainRiverGen(int levels, int32_t seed, double scaleSlider);

  // River value at the direction; with `riverDistance` also the distance value to the nearest
  // course (1 when none is near).
  double riverAt(const glm::dvec3& p, double* riverDistance = nullptr) const;
  // riverAt for each of `count` points: riverValues[i] and, when `riverDistances` is given,
  // riverDistances[i] as riverAt(points[i], &riverDistances[i]) gives them. Faster per point for
  // many points than riverAt one at a time.
  void riversAt(const glm::dvec3* points, size_t count, double* riverValues,
                double* riverDistances) const;
  // The small displacement applied to a direction before the lookup.
  glm::dvec3 riverNoiseAt(const glm::dvec3& p) const;

  // S from the first "scales" slider of the option table (1 without a table or slider).
  static double readScales(const VXLuaRef* options);
  // S from slider x, clamped to [0, 1]: 5 at 0, 1 at 0.5, 0.2 at 1.
  static double strengthForScaleSlider(double x);

  // Read by the planet preview and the tests.
  const std::vector<uint32_t>& riverStarts() const { return riverStarts_; }
  const HugePageVector<RiverFace>& faces() const { return faces_; }
  const HugePageVector<RiverVert>& verts() const { return verts_; }
  const HugePageVector<uint32_t>& level7Faces() const { return level7Faces_; }
  const glm::dvec3& center(const RiverFace& face) const {
    return courses_[face.level7Index].center;
  }
  int32_t growthSteps() const { return growthSteps_; }
  double maxStrength() const { return maxStrength_; }
  double strength() const { return strength_; }
  double meanStrength() const { return meanStrength_; }
  double strengthBias() const { return strengthBias_; }

  // segmentValue of a point against the course a -> b whose downstream face is `downstream`.
  double segmentValue(const glm::dvec3& q, const glm::dvec3& a, const glm::dvec3& b,
                      const RiverFace& downstream) const;

  // One point against one course segment, by address.
  struct SegmentQuery {
    const glm::dvec3* q;
    const glm::dvec3* a;
    const glm::dvec3* b;
    uint16_t lengthToEnd;  // the downstream face's
  };
  // out[s] = segmentValue(*segments[s].q, *segments[s].a, *segments[s].b, downstream) for each of
  // `count` segments, with a downstream face of that lengthToEnd, the same bits: the tests that
  // settle most segments (which side of the course, how far from it) run on several segments
  // side by side, four where fourLanesInUse(), else two.
  void segmentValues(const SegmentQuery* segments, size_t count, double* out) const;

 private:
  // The parts of segmentValue after its first tests, taken by both of its forms. Beside the
  // course, at p (the foot of q on the course line, t along it from a, of length len, in
  // direction dir): the meandering course's nearest point, then the channel there.
  double meanderedSegmentValue(const glm::dvec3& q, const glm::dvec3& dir, double len, double t,
                               const glm::dvec3& p, const glm::dvec3& qp,
                               uint16_t lengthToEnd) const;
  // Within the width of the channel at its point x, at squared distance d2 from q.
  double channelValue(const glm::dvec3& x, double d2, uint16_t lengthToEnd) const;
  // fractal(q, 4) with its four octaves' noise taken side by side: the same bits.
  double fractalOf4Octaves(const glm::dvec3& q) const;
  void build();
  void buildSphere();
  void grow();
  uint32_t bucket(uint32_t k, uint32_t n);
  double hashUnit(uint64_t id, uint32_t k) const;
  double fractal(const glm::dvec3& q, int octaves) const;
  // fractal() at a and at b, and riverNoiseAt() of two points, with the noise of both points
  // taken at once: each the same bits as alone.
  void fractalPair(const glm::dvec3& a, const glm::dvec3& b, int octaves, double out[2]) const;
  void riverNoisePair(const glm::dvec3& p0, const glm::dvec3& p1, glm::dvec3 out[2]) const;
  // riverNoiseAt() of four points with the noise four lanes wide (only where fourLanesInUse()).
  void riverNoiseQuad(const glm::dvec3 p[4], glm::dvec3 out[4]) const;
  uint32_t neighbourAcrossEdge(uint32_t face, int edge) const;

  int32_t seed_;
  int levels_;
  uint64_t vertIDMask_;
  double strength_;
  Noise3DFast noise_;
  uint32_t drawCounter_ = 234;

  // Tens of megabytes read at random by every look-up: in huge pages where the system gives them.
  HugePageVector<RiverVert> verts_;
  HugePageVector<RiverFace> faces_;       // every face; the first 20 are the base faces
  HugePageVector<uint32_t> level7Faces_;  // face indices by level7Index (kFirstLevel7 + i)
  // What a look-up reads of a level-7 face, by level7Index, in one half of a cache line: its
  // centre, its length to the river's end and its course's links as level-7 indices (kNoLink for
  // none): the face it grew from and the first face grown from it. The second face grown from it
  // is in secondChildren_, a third (all but unheard of) in faces_. Filled in from faces_ once the
  // network has grown.
  static constexpr uint32_t kNoLink = (1u << 19) - 1;
  static_assert(kLevel7FaceCount <= kNoLink);
  struct alignas(32) Course {
    glm::dvec3 center{0.0};
    uint64_t lengthToEnd : 16 = 0;
    uint64_t riverChildCount : 2 = 0;
    uint64_t riverParent : 19 = kNoLink;
    uint64_t firstChild : 19 = kNoLink;
  };
  static_assert(sizeof(Course) == 32);
  HugePageVector<Course> courses_;
  // The second face grown from each level-7 face (level-7 index; the face itself for none), by
  // level7Index.
  HugePageVector<uint32_t> secondChildren_;
  // The vertices' river values side by side (a look-up reads those of its face's three corners).
  HugePageVector<float> vertValues_;
  std::vector<uint32_t> riverStarts_;
  int32_t growthSteps_ = 0;
  double maxStrength_ = 0.0;
  double meanStrength_ = 0.0;
  double strengthBias_ = 0.0;
};
