#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "PlanetTestSupport.h"
#include "terrain/DoubleLanes.h"
#include "terrain/IcoFaceLookup.h"
#include "terrain/Noise3DFast.h"
#include "terrain/TerrainRiverGen.h"
#include "terrain/TriangleMath.h"

using planet_test::riverGenForSeed;

TEST(TerrainRiverGen, ScaleSliderMapsToStrengthAndIsClamped) {
  struct Case {
    double slider, strength;
  } cases[] = {{0.0, 5.0}, {0.5, 1.0}, {1.0, 0.2}, {0.25, 3.0}, {-3.0, 5.0}, {7.0, 0.2}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(TerrainRiverGen::strengthForScaleSlider(c.slider), c.strength) << c.slider;
  }
  EXPECT_DOUBLE_EQ(TerrainRiverGen::readScales(nullptr), 1.0);
}

TEST(TerrainRiverGen, SameSeedBuildsTheSameNetwork) {
  TerrainRiverGen& a = riverGenForSeed(1234);
  TerrainRiverGen b(22, 1234, 0.5);
  EXPECT_EQ(a.riverStarts(), b.riverStarts());
  ASSERT_EQ(a.verts().size(), TerrainRiverGen::kVertCount);
  for (size_t i = 0; i < a.verts().size(); ++i) {
    ASSERT_EQ(a.verts()[i].id, b.verts()[i].id);
    ASSERT_EQ(a.verts()[i].value, b.verts()[i].value) << i;
  }
  // Slider 0.5: forty starts, then spawned ones; the whole sphere ends up in the network.
  EXPECT_GE(a.riverStarts().size(), 40u);
  size_t riverFaces = 0;
  for (uint32_t f : a.level7Faces()) riverFaces += a.faces()[f].isRiver;
  EXPECT_EQ(riverFaces, TerrainRiverGen::kLevel7FaceCount);
  EXPECT_GT(a.maxStrength(), 0.0);
  EXPECT_TRUE(std::isfinite(a.strengthBias()));

  TerrainRiverGen other(22, 1235, 0.5);
  EXPECT_NE(a.riverStarts(), other.riverStarts());
}

TEST(TerrainRiverGen, SliderOutsideTheRangeStillGrowsANetwork) {
  // Slider 3 behaves as 1: one start face, finite values everywhere.
  TerrainRiverGen gen(22, 99, 3.0);
  EXPECT_GE(gen.riverStarts().size(), 1u);
  EXPECT_GT(gen.growthSteps(), 0);
  for (const auto& v : gen.verts()) ASSERT_TRUE(std::isfinite(v.value));
}

TEST(TerrainRiverGen, LevelSevenFacesKnowTheirNeighboursAndCentres) {
  TerrainRiverGen& gen = riverGenForSeed(1234);
  ASSERT_EQ(gen.level7Faces().size(), TerrainRiverGen::kLevel7FaceCount);
  for (const auto& v : gen.verts()) ASSERT_TRUE(v.faceCount == 5 || v.faceCount == 6);
  // A course segment exists at every non-root face: riverAt at its centre is near that course.
  int near = 0, checked = 0;
  for (uint32_t i = 0; i < gen.level7Faces().size(); i += 997) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    if (face.riverParent == TerrainRiverGen::kNone) continue;
    const auto& parent = gen.faces()[face.riverParent];
    const glm::dvec3 mid = glm::normalize(gen.center(face) + gen.center(parent));
    glm::dvec3 p = mid;  // undo the small bend the lookup applies first
    for (int k = 0; k < 8; ++k) p = glm::normalize(mid - gen.riverNoiseAt(p));
    double d = 0.0;
    gen.riverAt(p, &d);
    ++checked;
    near += d < 1.0;
  }
  EXPECT_GT(checked, 100);
  EXPECT_GT(near, checked * 9 / 10);
}

TEST(TerrainRiverGen, SegmentValueIsOneAwayFromTheCourse) {
  TerrainRiverGen& gen = riverGenForSeed(1234);
  const auto& face = gen.faces()[gen.level7Faces()[5000]];
  const glm::dvec3 a(0.0, 0.0, 1.0);
  const glm::dvec3 b = glm::normalize(glm::dvec3(0.01, 0.0, 1.0));
  // Beside the middle of the segment, farther than the channel width.
  const glm::dvec3 far = glm::normalize(glm::dvec3(0.005, 0.004, 1.0));
  EXPECT_EQ(gen.segmentValue(far, a, b, face), 1.0);
  // Beyond the end point.
  EXPECT_EQ(gen.segmentValue(glm::normalize(glm::dvec3(0.02, 0.0, 1.0)), a, b, face), 1.0);
  // On the course itself the value is below 1.
  EXPECT_LT(gen.segmentValue(a, a, b, face), 1.0);
}

namespace {

// The river lookup written out plainly: the mesh's own corners for the descent, and every
// course segment around the nearest vertex with all of its noise.
class PlainRiverLookup {
 public:
  PlainRiverLookup(const TerrainRiverGen& gen, int32_t seed)
      : gen_(gen), noise_(static_cast<int32_t>(static_cast<uint32_t>(seed) + 456895u), 0.825) {}

  double at(const glm::dvec3& p, double& distance) const {
    const glm::dvec3 q = glm::normalize(p + gen_.riverNoiseAt(p));
    uint32_t f = static_cast<uint32_t>(icoFaceForDirection(q));
    while (gen_.faces()[f].level < TerrainRiverGen::kRiverLevel) {
      const auto& face = gen_.faces()[f];
      f = face.firstChild + childIndexForPointInTriangle(q, corner(face, 0), corner(face, 1),
                                                         corner(face, 2));
    }
    const auto& face = gen_.faces()[f];
    const auto w = barycentricWeightsForPointInTriangle(q, corner(face, 0), corner(face, 1),
                                                        corner(face, 2));
    const auto& verts = gen_.verts();
    const double value = w[0] * verts[face.verts[0]].value + w[1] * verts[face.verts[1]].value +
                         w[2] * verts[face.verts[2]].value;
    int nearest = 0;
    if (w[1] > w[nearest]) nearest = 1;
    if (w[2] > w[nearest]) nearest = 2;
    const auto& v = verts[face.verts[nearest]];
    distance = 1.0;
    for (int i = 0; i < v.faceCount; ++i) {
      const auto& around = gen_.faces()[v.faces[i]];
      for (int c = 0; c < around.riverChildCount; ++c) {
        const auto& child = gen_.faces()[around.riverChildren[c]];
        distance = std::min(distance, segment(q, gen_.center(around), gen_.center(child), child));
      }
      if (around.riverParent != TerrainRiverGen::kNone) {
        const auto& parent = gen_.faces()[around.riverParent];
        distance = std::min(distance, segment(q, gen_.center(parent), gen_.center(around), around));
      }
    }
    return value;
  }

  double segment(const glm::dvec3& q, const glm::dvec3& a, const glm::dvec3& b,
                 const TerrainRiverGen::RiverFace& downstream) const {
    constexpr double kNearSquared = 1.4551915228366852e-05;
    constexpr double kWidthSquared = 3.637978807091713e-06;
    constexpr double kMaxMeander = 0.0019073486328125;
    const glm::dvec3 ab = b - a;
    const double len = glm::length(ab);
    const glm::dvec3 dir = ab / len;
    const double t = glm::dot(q - a, dir);
    glm::dvec3 x;
    if (t <= 0.0) {
      x = a;
    } else if (t > len) {
      x = b;
    } else {
      const glm::dvec3 p = glm::normalize(a + dir * t);
      const glm::dvec3 qp = q - p;
      if (glm::dot(qp, qp) > kNearSquared) return 1.0;
      const double m = 1.0 - std::fabs(t / len - 0.5) * 2.0;
      const double meander = fractal((p + glm::dvec3(1.2)) * 1048.0, 4) * std::min(8.0 * m, 1.0);
      const double wobble = fractal((p + glm::dvec3(1.3)) * 12092.0, 4);
      double k = (std::max(0.0, 1.0 - 2.0 * glm::length(qp) / kMaxMeander) * wobble *
                      std::min(128.0 * m, 1.0) * 0.05 +
                  meander) *
                 0.0002;
      k = std::min(k, kMaxMeander);
      x = glm::normalize(p + glm::normalize(glm::cross(p, dir)) * k);
    }
    const glm::dvec3 qx = q - x;
    const double d2 = glm::dot(qx, qx);
    if (d2 > kWidthSquared) return 1.0;
    const double n = noise_.noise((x + glm::dvec3(1.2)) * 45.0);
    const double l = downstream.lengthToEnd;
    return std::max(0.0, 0.5 - 0.2 * l) +
           std::min(1.0, d2 / (std::min(1.0, 4.0 * n * n + 0.2) * kWidthSquared) *
                             (2.0 * std::max(0.0, 1.0 - 0.08 * l) + 1.0));
  }

 private:
  const glm::dvec3& corner(const TerrainRiverGen::RiverFace& face, int c) const {
    return gen_.verts()[face.verts[c]].position;
  }
  double fractal(const glm::dvec3& q, int octaves) const {
    double sum = 0.0, scale = 1.0, amplitude = 1.0;
    for (int i = 0; i < octaves; ++i) {
      sum += noise_.noise(q * scale) * amplitude;
      scale *= 2.0;
      amplitude *= 0.825;
    }
    return sum;
  }
  const TerrainRiverGen& gen_;
  Noise3DFast noise_;
};

}  // namespace

TEST(TerrainRiverGen, LookupGivesTheBitsOfThePlainLookup) {
  // The lookup skips the noise that cannot change its answer and finds the face by the ideal
  // path; values and distances stay those of the plain lookup, bit for bit, everywhere: random
  // directions, and points beside the courses from on them to well outside the channel.
  TerrainRiverGen& gen = riverGenForSeed(1234);
  const PlainRiverLookup plain(gen, 1234);
  std::mt19937_64 rng(23);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<glm::dvec3> directions;
  for (int i = 0; i < 3000; ++i) {
    directions.push_back(glm::normalize(glm::dvec3(gauss(rng), gauss(rng), gauss(rng))));
  }
  // Out to the width of the channel, finely across the band just beyond it that only a meander
  // reaches, and on to where nothing does.
  std::vector<double> offsets = {0.0, 4e-4, -4e-4, 1.2e-3, -2.6e-3, 2.95e-3, -3.4e-3, 5e-3};
  for (int k = 0; k < 24; ++k) offsets.push_back((k % 2 ? -1.0 : 1.0) * (1.9e-3 + k * 1e-5));
  for (uint32_t i = 0; i < gen.level7Faces().size(); i += 997) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    if (face.riverParent == TerrainRiverGen::kNone) continue;
    const glm::dvec3 a = gen.center(gen.faces()[face.riverParent]), b = gen.center(face);
    for (double along : {0.02, 0.4, 0.7}) {
      const glm::dvec3 on = glm::normalize(a + (b - a) * along);
      const glm::dvec3 side = glm::normalize(glm::cross(on, b - a));
      for (double off : offsets) {
        const glm::dvec3 target = glm::normalize(on + side * off);
        glm::dvec3 p = target;  // undo the small bend the lookup applies first
        for (int k = 0; k < 8; ++k) p = glm::normalize(target - gen.riverNoiseAt(p));
        directions.push_back(p);
      }
    }
  }
  // Around the corners of faces whose links are the rare cases of the segment gathering: river
  // starts (no parent), ends (no children) and faces grown three ways, a little off each corner so
  // that it is the nearest vertex.
  int starts = 0, ends = 0, threeWays = 0;
  for (uint32_t i = 0; i < gen.level7Faces().size(); ++i) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    const bool start = face.riverParent == TerrainRiverGen::kNone && face.isRiver && starts < 20;
    const bool end = face.riverChildCount == 0 && face.isRiver && i % 50 == 0 && ends < 20;
    const bool threeWay = face.riverChildCount == 3 && threeWays < 20;
    if (!start && !end && !threeWay) continue;
    starts += start;
    ends += end;
    threeWays += threeWay;
    for (const uint32_t corner : face.verts) {
      const glm::dvec3 target =
          glm::normalize(gen.verts()[corner].position * 0.98 + gen.center(face) * 0.02);
      glm::dvec3 p = target;  // undo the small bend the lookup applies first
      for (int k = 0; k < 8; ++k) p = glm::normalize(target - gen.riverNoiseAt(p));
      directions.push_back(p);
    }
  }
  EXPECT_EQ(starts, 20);
  EXPECT_EQ(ends, 20);
  EXPECT_EQ(threeWays, 20);
  // Each course segment alone, swept across finely: on it, within the channel, through the band
  // only a meander reaches, and beyond.
  int meandering = 0;
  for (uint32_t i = 0; i < gen.level7Faces().size(); i += 4001) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    if (face.riverParent == TerrainRiverGen::kNone) continue;
    const glm::dvec3 a = gen.center(gen.faces()[face.riverParent]), b = gen.center(face);
    for (double along : {0.05, 0.3, 0.5, 0.8}) {
      const glm::dvec3 on = glm::normalize(a + (b - a) * along);
      const glm::dvec3 side = glm::normalize(glm::cross(on, b - a));
      for (int k = -200; k <= 200; ++k) {
        const glm::dvec3 q = glm::normalize(on + side * (k * 2e-5));
        const double value = gen.segmentValue(q, a, b, face);
        ASSERT_EQ(value, plain.segment(q, a, b, face)) << "segment " << i << " step " << k;
        meandering += std::abs(k) * 2e-5 > 1.9073486328125e-3 && value != 1.0;
      }
    }
  }
  EXPECT_GT(meandering, 10) << "points beyond the width that a meander brings into the channel";

  int inChannel = 0, outside = 0;
  for (const glm::dvec3& p : directions) {
    double distance = 0.0, plainDistance = 0.0;
    const double value = gen.riverAt(p, &distance);
    const double plainValue = plain.at(p, plainDistance);
    ASSERT_EQ(value, plainValue) << p.x << " " << p.y << " " << p.z;
    ASSERT_EQ(distance, plainDistance) << p.x << " " << p.y << " " << p.z;
    inChannel += distance < 1.0;
    outside += distance == 1.0;
  }
  EXPECT_GT(inChannel, 1000);
  EXPECT_GT(outside, 5000);

  // Looked up many at once, each point keeps its own bits, whichever group it falls in, with the
  // displacements four lanes wide (where the processor has AVX2) and two; without distances the
  // values alone are written.
  for (const bool four : {true, false}) {
  allowFourLanes(four);
  for (const size_t skip : {size_t{0}, size_t{3}}) {
    const size_t count = directions.size() - skip;
    std::vector<double> values(count), distances(count);
    gen.riversAt(directions.data() + skip, count, values.data(), distances.data());
    for (size_t i = 0; i < count; ++i) {
      double plainDistance = 0.0;
      ASSERT_EQ(values[i], plain.at(directions[skip + i], plainDistance)) << skip << " " << i;
      ASSERT_EQ(distances[i], plainDistance) << skip << " " << i;
    }
    std::vector<double> valuesOnly(count);
    gen.riversAt(directions.data() + skip, count, valuesOnly.data(), nullptr);
    EXPECT_EQ(valuesOnly, values);
  }
  }
  allowFourLanes(true);
}

TEST(TerrainRiverGen, SegmentsSideBySideGiveTheBitsOfOneAtATime) {
  // Points across courses (on them, in the channel, in the band only a meander reaches, beyond)
  // and around their ends, looked up together in every lane position and at both widths, give
  // the plain segment's bits. Enough of them land in a channel, where the value follows the
  // distance continuously, in every lane at each kind of place that a one-ulp slip in one lane
  // shows.
  TerrainRiverGen& gen = riverGenForSeed(1234);
  const PlainRiverLookup plain(gen, 1234);
  struct Case {
    glm::dvec3 q, a, b;
    const TerrainRiverGen::RiverFace* downstream;
    bool atEnd;
  };
  std::vector<Case> cases;
  for (uint32_t i = 0; i < gen.level7Faces().size(); i += 2003) {
    const auto& face = gen.faces()[gen.level7Faces()[i]];
    if (face.riverParent == TerrainRiverGen::kNone) continue;
    const glm::dvec3 a = gen.center(gen.faces()[face.riverParent]), b = gen.center(face);
    const glm::dvec3 along = glm::normalize(b - a);
    const glm::dvec3 side = glm::normalize(glm::cross(a, b - a));
    for (double t : {0.03, 0.5, 0.9}) {
      const glm::dvec3 on = glm::normalize(a + (b - a) * t);
      for (int k = -40; k <= 40; ++k) {
        cases.push_back({glm::normalize(on + side * (k * 7.3e-5)), a, b, &face, false});
      }
    }
    // Beyond either end, within the channel's width of it and outside.
    for (const double outward : {-1.0, 1.0}) {
      const glm::dvec3& end = outward < 0.0 ? a : b;
      for (int k = 0; k < 12; ++k) {
        const glm::dvec3 off =
            along * (outward * (2e-5 + k * 1.7e-4)) + side * ((k % 5 - 2) * 1e-4);
        cases.push_back({glm::normalize(end + off), a, b, &face, true});
      }
    }
  }
  std::vector<TerrainRiverGen::SegmentQuery> queries;
  for (const Case& c : cases) queries.push_back({&c.q, &c.a, &c.b, c.downstream->lengthToEnd});
  std::vector<double> expected;
  for (const Case& c : cases) expected.push_back(plain.segment(c.q, c.a, c.b, *c.downstream));

  int inChannel[2][4] = {};
  for (size_t i = 0; i < cases.size(); ++i) {
    if (expected[i] < 1.0) ++inChannel[cases[i].atEnd][i % 4];
  }
  for (int kind = 0; kind < 2; ++kind) {
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_GT(inChannel[kind][lane], 20) << "kind " << kind << " lane " << lane;
    }
  }

  for (const bool four : {true, false}) {
    allowFourLanes(four);
    for (size_t skip = 0; skip < 4; ++skip) {
      std::vector<double> values(queries.size() - skip, -1.0);
      gen.segmentValues(queries.data() + skip, values.size(), values.data());
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], expected[skip + i]) << four << " " << skip << " " << i;
        ASSERT_EQ(gen.segmentValue(cases[skip + i].q, cases[skip + i].a, cases[skip + i].b,
                                   *cases[skip + i].downstream),
                  expected[skip + i]);
      }
    }
  }
  allowFourLanes(true);
}
