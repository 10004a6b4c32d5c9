// The cylinder swept between two path nodes against the path colliders of objects, on models made
// in the test: one box or sphere standing beside or across a sweep along the local east.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "PathTestSupport.h"
#include "objects/RayIntersectsOrientedBox.h"

namespace server_test {
namespace {

using pathunits::u;

// Where the shapes stand: a point on the unit sphere with up along +z; the object's frame turns
// model y to up (model x to east, model z to -y).
const glm::dvec3 kOrigin(0.0, 0.0, 1.0);
const glm::dvec3 kUp(0.0, 0.0, 1.0);
glm::dvec3 east(double units) { return kOrigin + glm::dvec3(units * u, 0.0, 0.0); }
glm::dmat3 frame(double turn = 0.0) {
  const glm::dvec3 x(std::cos(turn), std::sin(turn), 0.0);
  return glm::dmat3(x, kUp, glm::cross(x, kUp));
}

struct Shape {
  enum Kind { Box, Sphere } kind = Box;
  glm::vec3 centre{0.0f};       // model units
  glm::vec3 halfExtents{0.5f};  // boxes
  float radius = 0.4f;          // spheres
  uint32_t type = kWallType;
  double turn = 0.0;            // about up
};

struct Sweep {
  const char* name;
  Shape shape;
  double from, to;              // east, in u
  double radius = 0.2, yOffset = 0.8;  // in u
  bool ignoreStartInside = false;
  bool blocked;
};

class PathCylinder : public testing::Test {
 protected:
  void SetUp() override { creator = &world.makeCreator(); }

  // An object holding one shape, and the path creator's record of it.
  PathObject& add(const Shape& shape, uint64_t id) {
    auto model = std::make_unique<Model>();
    if (shape.kind == Shape::Box) {
      ColliderBox box;
      box.centre = shape.centre;
      box.halfExtents = shape.halfExtents;
      model->pathColliderBoxes.push_back(box);
    } else {
      model->pathColliderSpheres.push_back(ColliderSphere{shape.centre, shape.radius});
    }
    auto object = std::make_unique<PathTestObject>();
    object->uniqueID = id;
    object->objectTypeIndex = shape.type;
    object->model = model.get();
    object->pos = kOrigin;
    object->rotation = frame(shape.turn);
    records.push_back(std::make_unique<PathObject>());
    records.back()->object = object.get();
    near.insert(records.back().get());
    models.push_back(std::move(model));
    objects.push_back(std::move(object));
    return *records.back();
  }

  bool sweep(double from, double to, double radius, double yOffset, bool ignoreStartInside,
             uint64_t ignored, uint8_t& difficulty) {
    const ::PathCylinder cylinder{PathCylinderPart{yOffset * u, radius * u}};
    return creator->cylinderBlocked(cylinder, east(from), east(to), kUp, &near, ignoreStartInside,
                                    ignored, difficulty);
  }

  // The exact test's answer for a sweep from `from` to `to` past the record's one placed box: some
  // part's ray, the box inflated by the part's radius, meets it before the sweep's length less
  // the end allowance (and not at its start when that is ignored). No sweep under that allowance
  // is blocked.
  static bool exactlyBlocked(const PathObject& record, const ::PathCylinder& cylinder, const glm::dvec3& from,
                             const glm::dvec3& to, bool ignoreStartInside) {
    const double length = glm::length(to - from);
    if (length < 0.1 * u) return false;
    const PathObject::PlacedBox& box = record.boxes.at(0);
    for (const PathCylinderPart& part : cylinder) {
      const glm::dvec3 extent = box.halfExtents + part.radius;
      double t = 0.0;
      glm::dvec3 normal(0.0);
      if (rayIntersectsOrientedBox(from + kUp * part.yOffset, (to - from) / length, -extent, extent, box.transform,
                                   t, normal) &&
          (!ignoreStartInside || t > 0.0) && t < length - 0.1 * u) {
        return true;
      }
    }
    return false;
  }

  PathWorld world;
  PathCreator* creator = nullptr;
  std::vector<std::unique_ptr<Model>> models;
  std::vector<std::unique_ptr<PathTestObject>> objects;
  std::vector<std::unique_ptr<PathObject>> records;
  PathObjectSet near;
};

TEST_F(PathCylinder, SweepsAgainstOneShape) {
  // A unit box whose middle stands at the cylinder's height on the sweep line; inflated by the
  // cylinder radius 0.2 it spans -0.7 to 0.7 along the sweep.
  const Shape box{Shape::Box, {0.0f, 0.8f, 0.0f}};
  auto beside = [](Shape s, float sideways) {
    s.centre.z = sideways;
    return s;
  };
  Shape low{Shape::Box, {0.0f, 0.2f, 0.0f}, {0.5f, 0.2f, 0.5f}};
  Shape sphere{Shape::Sphere, {0.0f, 0.8f, 0.0f}};
  Shape rail{Shape::Box, {0.0f, 0.8f, -1.0f}, {3.0f, 0.5f, 0.1f}};
  Shape turnedRail = rail;
  turnedRail.turn = glm::half_pi<double>();

  const Sweep cases[] = {
      {"through the box", box, -5.0, 5.0, 0.2, 0.8, false, true},
      {"shorter than a tenth of a unit, inside the box", box, -0.05, 0.04, 0.2, 0.8, false, false},
      {"a tenth of a unit and more, inside the box", box, -0.05, 0.06, 0.2, 0.8, false, true},
      // The entry at -0.7 lies 0.05 before the end: within the last tenth, it does not count.
      {"entry within the last tenth", box, -5.0, -0.65, 0.2, 0.8, false, false},
      {"entry 0.15 before the end", box, -5.0, -0.55, 0.2, 0.8, false, true},
      {"start inside the inflated box", box, 0.6, 5.0, 0.2, 0.8, false, true},
      {"start inside the inflated box, ignored", box, 0.6, 5.0, 0.2, 0.8, true, false},
      {"passing the box within the radius", beside(box, 0.68f), -5.0, 5.0, 0.2, 0.8, false, true},
      {"passing the box beyond the radius", beside(box, 0.72f), -5.0, 5.0, 0.2, 0.8, false, false},
      {"a wider cylinder", beside(box, 0.72f), -5.0, 5.0, 0.3, 0.8, false, true},
      {"over a low box", low, -5.0, 5.0, 0.2, 0.8, false, false},
      {"through a low box from a low start", low, -5.0, 5.0, 0.2, 0.5, false, true},
      // A sphere of radius 0.4 blocks within 0.4 + 2 x 0.2 of its centre.
      {"passing the sphere within r + 2c", beside(sphere, 0.78f), -5.0, 5.0, 0.2, 0.8, false, true},
      {"passing the sphere beyond r + 2c", beside(sphere, 0.82f), -5.0, 5.0, 0.2, 0.8, false, false},
      {"start inside the sphere", sphere, 0.5, 5.0, 0.2, 0.8, false, true},
      {"start inside the sphere, ignored", sphere, 0.5, 5.0, 0.2, 0.8, true, false},
      {"ending before the sphere", sphere, -5.0, -0.9, 0.2, 0.8, false, false},
      // A long thin box a unit to the side: along the sweep it misses; turned across, it blocks.
      {"beside a rail along the sweep", rail, -5.0, 5.0, 0.2, 0.8, false, false},
      {"across a turned rail", turnedRail, -5.0, 5.0, 0.2, 0.8, false, true},
  };
  for (const Sweep& c : cases) {
    SCOPED_TRACE(c.name);
    near = PathObjectSet();
    add(c.shape, 0x35);
    uint8_t difficulty = 0;
    EXPECT_EQ(sweep(c.from, c.to, c.radius, c.yOffset, c.ignoreStartInside, 0, difficulty), c.blocked);
    EXPECT_EQ(difficulty, 0);
  }
}

TEST_F(PathCylinder, PassableTypesRaiseTheDifficultyInsteadOfBlocking) {
  creator->passDifficultyIndexByObjectType[kFenceType] = 5;
  creator->passDifficultyIndexByObjectType[kPostType] = 2;
  add(Shape{Shape::Box, {-2.0f, 0.8f, 0.0f}, glm::vec3(0.5f), 0.4f, kFenceType}, 0x35);
  add(Shape{Shape::Sphere, {2.0f, 0.8f, 0.0f}, glm::vec3(0.5f), 0.4f, kPostType}, 0x55);
  uint8_t difficulty = 1;
  EXPECT_FALSE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  EXPECT_EQ(difficulty, 5);  // the largest met, never lowered
  difficulty = 9;
  EXPECT_FALSE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  EXPECT_EQ(difficulty, 9);
  // Missing both: nothing raised.
  difficulty = 0;
  EXPECT_FALSE(sweep(-0.5, 0.5, 0.2, 0.8, false, 0, difficulty));
  EXPECT_EQ(difficulty, 0);

  // A blocking object on the way blocks whatever passable ones there are.
  add(Shape{Shape::Box, {4.0f, 0.8f, 0.0f}}, 0x75);
  difficulty = 0;
  EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
}

TEST_F(PathCylinder, TheIgnoredObjectIsSkippedWhole) {
  add(Shape{Shape::Box, {0.0f, 0.8f, 0.0f}}, 0x35);
  add(Shape{Shape::Sphere, {3.0f, 0.8f, 0.0f}}, 0x35);
  add(Shape{Shape::Box, {-3.0f, 0.8f, 0.0f}}, 0x55);
  uint8_t difficulty = 0;
  EXPECT_TRUE(sweep(-1.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  EXPECT_FALSE(sweep(-1.0, 5.0, 0.2, 0.8, false, 0x35, difficulty));
  EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0x35, difficulty));
  EXPECT_TRUE(sweep(-1.0, 5.0, 0.2, 0.8, false, 0x55, difficulty));
  // No objects at all: clear.
  EXPECT_FALSE(creator->cylinderBlocked(creator->standardPathCylinder, east(-5), east(5), kUp, nullptr,
                                        false, 0, difficulty));
}

// Each part of a cylinder of many parts is swept, the parts past the first few as well: a box and a
// sphere standing high over the sweep are met by the topmost part alone, wherever it stands in the
// list.
TEST_F(PathCylinder, EveryPartOfATallCylinderIsSwept) {
  std::vector<PathCylinderPart> low;
  for (double height : {0.5, 1.5, 2.5, 3.0, 3.5, 4.0}) low.push_back({height * u, 0.1 * u});
  std::vector<PathCylinderPart> topLast = low;
  topLast.push_back({5.0 * u, 0.1 * u});
  std::vector<PathCylinderPart> topFirst{{5.0 * u, 0.1 * u}};
  topFirst.insert(topFirst.end(), low.begin(), low.end());
  struct Case {
    const char* name;
    Shape shape;
    const std::vector<PathCylinderPart>& parts;
    bool blocked;
  };
  const Shape box{Shape::Box, {0.0f, 5.0f, 0.0f}, {0.5f, 0.3f, 0.5f}};
  const Shape sphere{Shape::Sphere, {0.0f, 5.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, 0.3f};
  const Case cases[] = {
      {"box, below it only", box, low, false},
      {"box, top part last", box, topLast, true},
      {"box, top part first", box, topFirst, true},
      {"sphere, below it only", sphere, low, false},
      {"sphere, top part last", sphere, topLast, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    near = PathObjectSet();
    add(c.shape, 0x35);
    uint8_t difficulty = 0;
    EXPECT_EQ(creator->cylinderBlocked(c.parts, east(-5), east(5), kUp, &near, false, 0, difficulty), c.blocked);
  }
}

// A moved object's colliders follow it.
TEST_F(PathCylinder, CollidersFollowTheObject) {
  PathObject& record = add(Shape{Shape::Box, {0.0f, 0.8f, 0.0f}}, 0x35);
  uint8_t difficulty = 0;
  EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  record.object->pos = kOrigin + glm::dvec3(0.0, 3.0 * u, 0.0);
  EXPECT_FALSE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  // From one rebuild's round to the next as well.
  {
    const PathCreator::PlacementRound round(*creator);
    EXPECT_FALSE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  }
  record.object->pos = kOrigin;
  {
    const PathCreator::PlacementRound round(*creator);
    EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
    EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  }
  record.object->rotation = frame(glm::half_pi<double>());
  {
    const PathCreator::PlacementRound round(*creator);
    EXPECT_TRUE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  }
  record.object->pos = kOrigin + glm::dvec3(0.0, 3.0 * u, 0.0);
  {
    const PathCreator::PlacementRound round(*creator);
    EXPECT_FALSE(sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty));
  }
}

// A step of one double of the position or the rotation, the smallest there is, places the
// colliders again at the next sweep: the box then stands where the object's transform puts it.
TEST_F(PathCylinder, AStepOfAnyOneDoubleOfTheTransformPlacesTheCollidersAgain) {
  PathObject& record = add(Shape{Shape::Box, {0.0f, 0.8f, 0.0f}}, 0x35);
  GameObject& object = *record.object;
  object.rotation = glm::dmat3(glm::rotate(glm::dmat4(1.0), 0.3, glm::normalize(glm::dvec3(1.0, 2.0, 3.0))));
  uint8_t difficulty = 0;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    double& value = i < 3 ? object.pos[i] : object.rotation[(i - 3) / 3][(i - 3) % 3];
    value = std::nextafter(value, 10.0);
    sweep(-5.0, 5.0, 0.2, 0.8, false, 0, difficulty);
    EXPECT_EQ(record.placedPos, object.pos);
    EXPECT_EQ(record.placedRotation, object.rotation);
    ASSERT_EQ(record.boxes.size(), 1u);
    const PathObject::PlacedBox& box = record.boxes[0];
    const glm::dmat3 axes = object.rotation;
    const glm::dvec3 centre = object.pos + object.rotation * (glm::dvec3(glm::vec3(0.0f, 0.8f, 0.0f)) * u);
    const btVector3& origin = box.transform.getOrigin();
    EXPECT_EQ(glm::dvec3(origin.x(), origin.y(), origin.z()), centre);
    for (int axis = 0; axis < 3; ++axis) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(box.transform.getBasis()[axis][c], axes[axis][c]) << axis << "," << c;
        EXPECT_EQ(box.acrossAxes[c][axis], axes[axis][c]) << axis << "," << c;
      }
    }
  }
}

// Random boxes, turned every way, against random sweeps of one- and two-part cylinders that start
// inside, beside, before and beyond them: the sweep blocks exactly when one part's ray meets the
// box inflated by its radius within the sweep (the exact test, box by box).
TEST_F(PathCylinder, SweepsAgreeWithTheExactTestOfEveryInflatedBox) {
  std::mt19937_64 random(22);
  auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  int blocked = 0;
  int cases = 0;
  for (int boxIndex = 0; boxIndex < 40; ++boxIndex) {
    near = PathObjectSet();
    const Shape shape{Shape::Box,
                      glm::vec3(static_cast<float>(uniform(-1.0, 1.0)), static_cast<float>(uniform(0.0, 2.0)),
                                static_cast<float>(uniform(-1.0, 1.0))),
                      glm::vec3(static_cast<float>(uniform(0.05, 2.0)), static_cast<float>(uniform(0.05, 2.0)),
                                static_cast<float>(uniform(0.05, 2.0)))};
    PathObject& record = add(shape, 0x35);
    // Tilted as well as turned, so that no axis of the box lines up with the sweep.
    const glm::dmat3 tilt = glm::dmat3(glm::rotate(glm::dmat4(1.0), uniform(0.0, 6.3),
                                                   glm::normalize(glm::dvec3(uniform(-1, 1), uniform(-1, 1), 1.0))));
    record.object->rotation = tilt * frame(uniform(0.0, 6.3));
    for (int i = 0; i < 500; ++i) {
      const glm::dvec3 from = kOrigin + glm::dvec3(uniform(-5, 5), uniform(-5, 5), uniform(-2, 3)) * u;
      // Mostly short sweeps towards or past the box, some along an axis.
      glm::dvec3 to = from + glm::dvec3(uniform(-8, 8), uniform(-8, 8), uniform(-2, 2)) * u;
      if (i % 10 == 0) to = from + glm::dvec3(uniform(-8, 8), 0.0, 0.0) * u;
      const bool twoParts = i % 3 == 0;
      const ::PathCylinder cylinder =
          twoParts ? ::PathCylinder{{0.2 * u, 0.3 * u}, {1.2 * u, 0.05 * u}}
                   : ::PathCylinder{{uniform(0.0, 1.0) * u, uniform(0.0, 0.5) * u}};
      const bool ignoreStartInside = i % 2 == 0;
      uint8_t difficulty = 0;
      const bool swept = creator->cylinderBlocked(cylinder, from, to, kUp, &near, ignoreStartInside, 0, difficulty);

      if (glm::length(to - from) < 0.1 * u) {
        ASSERT_FALSE(swept);
        continue;
      }
      ASSERT_EQ(record.boxes.size(), 1u);
      const bool exact = exactlyBlocked(record, cylinder, from, to, ignoreStartInside);
      ASSERT_EQ(swept, exact) << "box " << boxIndex << " sweep " << i;
      blocked += exact;
      ++cases;
    }
  }
  // Both answers came up often.
  EXPECT_GT(blocked, cases / 20);
  EXPECT_LT(blocked, cases - cases / 10);
}

// Sweeps running along a face of an upright box, at and around the distance where the inflated
// box begins, level or leaning by less and by more than the exact test takes as parallel: a near
// miss set aside by the cheaper tests must be one the exact test misses too, and a graze it counts
// must still block.
TEST_F(PathCylinder, SweepsGrazingAFaceAgreeWithTheExactTest) {
  const Shape shape{Shape::Box, glm::vec3(0.0f, 0.8f, 0.0f), glm::vec3(0.4f, 0.8f, 0.3f)};
  PathObject& record = add(shape, 0x35);
  const double radius = 0.2 * u, yOffset = 0.8 * u;
  const ::PathCylinder cylinder{PathCylinderPart{yOffset, radius}};
  // Relative steps from the inflated face: inside, on it and outside.
  const double steps[] = {-1e-3, -1e-9, -1e-13, 0.0, 1e-13, 1e-9, 1e-6, 1e-3};
  // Lean of the sweep towards the face per unit of travel.
  const double leans[] = {0.0, 5e-7, -5e-7, 2e-6, -2e-6};
  int blocked = 0, cases = 0;
  for (int face = 0; face < 3; ++face) {
    for (double step : steps) {
      for (double lean : leans) {
        for (bool ignoreStartInside : {false, true}) {
          // Face 0: beside the box towards -y (model +z); face 1: towards +y; face 2: above it.
          const double inflated = face == 2 ? (1.6 + 0.2) * u : (0.3 + 0.2) * u;
          const double offset = inflated * (1.0 + step);
          glm::dvec3 side = face == 0 ? glm::dvec3(0.0, -1.0, 0.0)
                            : face == 1 ? glm::dvec3(0.0, 1.0, 0.0)
                                        : glm::dvec3(0.0, 0.0, 1.0);
          // The part's ray runs yOffset above `from`: above the box that height is taken off.
          const glm::dvec3 from = east(-6.0) + side * (face == 2 ? offset - yOffset : offset);
          const glm::dvec3 to = from + glm::dvec3(12.0 * u, 0.0, 0.0) - side * (lean * 12.0 * u);
          uint8_t difficulty = 0;
          const bool swept =
              creator->cylinderBlocked(cylinder, from, to, kUp, &near, ignoreStartInside, 0, difficulty);
          ASSERT_EQ(record.boxes.size(), 1u);
          const bool exact = exactlyBlocked(record, cylinder, from, to, ignoreStartInside);
          ASSERT_EQ(swept, exact) << "face " << face << " step " << step << " lean " << lean;
          blocked += exact;
          ++cases;
        }
      }
    }
  }
  EXPECT_GT(blocked, 0);
  EXPECT_LT(blocked, cases);
}

// Sweeps straight up and down, along each world axis, and leaning from up by less and by more than
// half a right angle, passing a turned box at offsets across the sweep from through its middle to
// well beyond its inflated corners, some ending before it: whatever the direction, the sweep blocks
// exactly when the exact test meets the inflated box.
TEST_F(PathCylinder, SweepsInEveryDirectionAgreeWithTheExactTest) {
  Shape shape{Shape::Box, glm::vec3(0.0f, 0.8f, 0.0f), glm::vec3(0.4f, 0.8f, 0.3f)};
  shape.turn = 0.5;
  PathObject& record = add(shape, 0x35);
  const double radius = 0.2 * u, yOffset = 0.3 * u;
  const ::PathCylinder cylinder{PathCylinderPart{yOffset, radius}};
  const glm::dvec3 middle = kOrigin + kUp * (0.8 * u);
  const glm::dvec3 directions[] = {{1.0, 0.0, 0.0},  {-1.0, 0.0, 0.0}, {0.0, 1.0, 0.0},  {0.0, -1.0, 0.0},
                                   {0.0, 0.0, 1.0},  {0.0, 0.0, -1.0}, {0.3, 0.0, 1.0},  {0.0, -0.9, 1.0},
                                   {1.0, 0.0, 0.9},  {0.6, 0.7, -0.4}, {1.0, 1.0, 1.0}};
  const double offsets[] = {-2.5, -1.2, -0.9, -0.6, -0.3, 0.0, 0.3, 0.6, 0.9, 1.2, 2.5};  // across, in u
  int blocked = 0, cases = 0;
  for (const glm::dvec3& direction : directions) {
    const glm::dvec3 dir = glm::normalize(direction);
    const glm::dvec3 first = glm::normalize(glm::cross(dir, glm::dvec3(0.36, 0.48, 0.8)));
    const glm::dvec3 second = glm::cross(dir, first);
    for (double a : offsets) {
      for (double b : offsets) {
        for (double length : {8.0 * u, 3.2 * u}) {
          for (bool ignoreStartInside : {false, true}) {
            // The part's ray, yOffset above the sweep, runs 4 units up to the middle's level across.
            const glm::dvec3 start = middle - dir * (4.0 * u) + first * (a * u) + second * (b * u);
            const glm::dvec3 from = start - kUp * yOffset;
            const glm::dvec3 to = from + dir * length;
            uint8_t difficulty = 0;
            const bool swept =
                creator->cylinderBlocked(cylinder, from, to, kUp, &near, ignoreStartInside, 0, difficulty);
            ASSERT_EQ(record.boxes.size(), 1u);
            const bool exact = exactlyBlocked(record, cylinder, from, to, ignoreStartInside);
            ASSERT_EQ(swept, exact) << "direction " << dir.x << "," << dir.y << "," << dir.z << " across " << a
                                    << "," << b << " length " << length / u;
            blocked += exact;
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(blocked, cases / 20);
  EXPECT_LT(blocked, cases - cases / 10);
}

// A box placed from a position or rotation with a NaN in one component, or swept by a NaN: no
// cheaper test may set it aside on a comparison with a NaN, so the sweep is what the exact test
// makes of it.
TEST_F(PathCylinder, ANaNIsLeftToTheExactTest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PathObject& record = add(Shape{Shape::Box, {0.0f, 0.8f, 0.0f}}, 0x35);
  GameObject& object = *record.object;
  const glm::dvec3 pos = object.pos;
  const glm::dmat3 rotation = object.rotation;
  struct Case {
    const char* name;
    int posComponent = -1, rotationColumn = -1;  // which gets the NaN
    bool nanSweep = false;
  };
  const Case cases[] = {{"position x", 0}, {"position y", 1}, {"position z", 2},
                        {"rotation column 0", -1, 0}, {"rotation column 2", -1, 2},
                        {"the sweep's end", -1, -1, true}};
  int blocked = 0;
  for (const Case& c : cases) {
    object.pos = pos;
    object.rotation = rotation;
    if (c.posComponent >= 0) object.pos[c.posComponent] = nan;
    if (c.rotationColumn >= 0) object.rotation[c.rotationColumn].x = nan;
    // Beside the box, well clear of it, and through it.
    for (double side : {0.0, 3.0}) {
      for (bool ignoreStartInside : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " side " << side << " ignoreStartInside " << ignoreStartInside);
        const ::PathCylinder cylinder{PathCylinderPart{0.8 * u, 0.2 * u}};
        const glm::dvec3 from = east(-5.0) + glm::dvec3(0.0, side * u, 0.0);
        glm::dvec3 to = east(5.0) + glm::dvec3(0.0, side * u, 0.0);
        if (c.nanSweep) to.y = nan;
        uint8_t difficulty = 0;
        const bool swept = creator->cylinderBlocked(cylinder, from, to, kUp, &near, ignoreStartInside, 0, difficulty);
        ASSERT_EQ(record.boxes.size(), 1u);
        const bool exact = exactlyBlocked(record, cylinder, from, to, ignoreStartInside);
        EXPECT_EQ(swept, exact);
        blocked += exact;
      }
    }
  }
  // A NaN in the box's place blocks every sweep that does not ignore a start inside.
  EXPECT_GT(blocked, 0);
}

}  // namespace
}  // namespace server_test
