// Terrain modifications on the server: digging and filling in layers, surface fills and
// modification types, script values of vertices and faces, what the object manager and the path
// creator are told, and that stored modifications survive a restart and a killed process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <glm/geometric.hpp>

#include "ServerTerrainTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/Database.h"
#include "scripting/LuaSerialization.h"
#include "terrain/IcoFaceLookup.h"

namespace server_test {
namespace {

// The edited spot; SetUp splits the terrain around it down to level 21.
const glm::dvec3 kEditPlace = glm::normalize(glm::dvec3(0.3, 0.8, -0.5));
// One offset unit moves a vertex by this much along its normalised direction, so an offset of 2
// raises it by 2·2^-23.
constexpr double kStep = 1.1920928955078125e-07;  // 2^-23

// The IDs of the loaded faces that share the vertex.
std::set<uint64_t> faceIDsOf(const TerrainFaceVert* vert) {
  std::set<uint64_t> ids;
  for (const auto& [id, face] : vert->faces) ids.insert(id);
  return ids;
}

// Compares logged IDs while ignoring their order and repeats.
std::set<uint64_t> asSet(const std::vector<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

// A terrain split down to the finest level around kEditPlace.
class ServerTerrainModifications : public testing::Test {
 protected:
  void SetUp() override {
    harness.tick();
    loadAround(kEditPlace);
    vert = terrain().getClosestVertToPos(kEditPlace);
    ASSERT_NE(vert, nullptr);
    // Five or more faces means the vertex is shared by several faces, so the per-face checks below
    // mean something.
    ASSERT_GE(vert->faces.size(), 5u);
    // Clears the log, so each test sees only the events of its own changes.
    harness.log.events.clear();
  }
  void loadAround(const glm::dvec3& direction) {
    // A temporary anchor that splits the level-19 face around the direction down to level 21,
    // followed by a tick.
    terrain().addTemporaryAnchorForFaceID(faceIDForDirectionAtLevel(direction, 19), 21);
    harness.tick();
  }
  ServerTerrain& terrain() { return harness.terrain(); }

  TerrainHarness harness;
  TerrainFaceVert* vert = nullptr;
};

TEST_F(ServerTerrainModifications, FillsAndDigsStackAsLayersAndMoveTheVertexInWholeSteps) {
  const VertID id = vert->uniqueID;
  const glm::dvec3 basePos = vert->basePos;
  const glm::dvec3 direction = vert->normalizedVert;
  const std::set<uint64_t> faces = faceIDsOf(vert);
  terrain().fillVertex(id, 7);
  // Two layers, 7 below 8, give offset 2 with 8 showing on top.
  terrain().fillVertex(id, 8);

  struct Step {
    int offset;
    int fillType;
  };
  // Each dig removes the top layer first (8, then 7). A dig with no layers left raises the dig
  // count instead, giving offset -1 and fill type 0.
  const Step expected[] = {{2, 8}, {1, 7}, {0, 0}, {-1, 0}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) terrain().digVertex(id);
    EXPECT_EQ(vert->offset, expected[i].offset);
    EXPECT_EQ(vert->fillObjectType, expected[i].fillType);
    // For example, offset 2 puts the vertex at basePos + direction·2·2^-23.
    EXPECT_EQ(vert->pos, basePos + direction * (expected[i].offset * kStep));
    EXPECT_EQ(vert->altitude, vert->baseAltitude + expected[i].offset * kStep);
    // The offset is the layer count minus the dig count: 0 layers and 1 dig give -1.
    EXPECT_EQ(terrain().getFillOffsetForVert(id), expected[i].offset);
  }
  const ServerModifiedVert& record = *terrain().getModifiedVertIfLoaded(id);
  EXPECT_EQ(record.digCount, 1);
  EXPECT_TRUE(record.layers.empty());

  // Each of the five changes kept the objects of every face of the vertex, rebuilt the faces'
  // paths, and marked the vertex for streaming.
  EXPECT_EQ(harness.log.count("makeFaceObjectsPermanent"), 5 * faces.size());
  EXPECT_EQ(asSet(harness.log.ids("makeFaceObjectsPermanent")), faces);
  EXPECT_EQ(asSet(harness.log.ids("path.faceChanged")), faces);
  EXPECT_EQ(harness.log.count("path.faceCut"), 0u);
  EXPECT_EQ(asSet(harness.log.ids("path.vertChanged")), std::set<uint64_t>{id});
  // Only this vertex is marked; its faces are not.
  EXPECT_EQ(terrain().dirtyVerts, std::set<VertID>{id});
}

TEST_F(ServerTerrainModifications, ASurfaceChangeKeepsTheHeightAndShowsTheNewType) {
  const glm::dvec3 pos = vert->pos;
  // Recorded as one dig plus one layer of type 5, so the offset stays at 1 - 1 = 0 and the
  // position does not change.
  terrain().changeVertexSurfaceFill(vert->uniqueID, 5);
  const ServerModifiedVert& record = *terrain().getModifiedVertIfLoaded(vert->uniqueID);
  EXPECT_EQ(record.digCount, 1);
  ASSERT_EQ(record.layers.size(), 1u);
  EXPECT_EQ(record.layers[0].fillType, 5u);
  EXPECT_EQ(vert->offset, 0);
  EXPECT_EQ(vert->pos, pos);
  EXPECT_EQ(vert->fillObjectType, 5);
  // Paths are only cut, not rebuilt; the objects are kept.
  EXPECT_EQ(asSet(harness.log.ids("path.faceCut")), faceIDsOf(vert));
  EXPECT_EQ(harness.log.count("path.faceChanged"), 0u);
  EXPECT_EQ(asSet(harness.log.ids("makeFaceObjectsPermanent")), faceIDsOf(vert));

  // A second change replaces the top layer.
  terrain().changeVertexSurfaceFill(vert->uniqueID, 6);
  // The dig count stays at 1: the second change swaps the type of the top layer rather than
  // digging again.
  EXPECT_EQ(record.digCount, 1);
  ASSERT_EQ(record.layers.size(), 1u);
  EXPECT_EQ(vert->fillObjectType, 6);
}

TEST_F(ServerTerrainModifications, ModificationTypesBelongToTheTopLayer) {
  const VertID id = vert->uniqueID;
  // A copy of the vertex's modification set at the time of the call.
  auto shown = [&] { return vert->modifications; };
  terrain().addModificationForVertex(id, 3);
  EXPECT_EQ(shown(), std::set<int32_t>{3});
  terrain().fillVertex(id, 9);
  // The new layer carries no types; the types of the layer beneath are hidden, not lost.
  EXPECT_TRUE(shown().empty());
  terrain().addModificationForVertex(id, 4);
  EXPECT_EQ(shown(), std::set<int32_t>{4});
  EXPECT_TRUE(terrain().hasModificationForVertex(id, 4));
  EXPECT_FALSE(terrain().hasModificationForVertex(id, 3));
  terrain().digVertex(id);
  // The dig removes layer 9 and shows the types of the layer below again.
  EXPECT_EQ(shown(), std::set<int32_t>{3});
  // A change of types keeps the height: the faces' paths are cut, not rebuilt.
  harness.log.events.clear();
  terrain().removeModificationForVertex(id, 3);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(asSet(harness.log.ids("path.faceCut")), faceIDsOf(vert));
  EXPECT_EQ(harness.log.count("path.faceChanged"), 0u);
  // A change of types keeps no objects.
  EXPECT_EQ(harness.log.count("makeFaceObjectsPermanent"), 0u);
}

TEST_F(ServerTerrainModifications, AVertexOutOfMemoryHasNoModificationsEvenWhenStored) {
  const VertID id = vert->uniqueID;
  terrain().addModificationForVertex(id, 3);
  harness.restart();
  // The restart drops the loaded vertices.
  ASSERT_EQ(terrain().getVertWithID(id), nullptr);
  // hasModificationForVertex reads no stored data for a vertex that is not loaded.
  EXPECT_FALSE(terrain().hasModificationForVertex(id, 3));
  EXPECT_TRUE(terrain().vertGroups.empty());  // nothing was read

  harness.tick();
  loadAround(kEditPlace);
  // Once loadAround reads the vertex's group, the stored type shows again.
  EXPECT_TRUE(terrain().hasModificationForVertex(id, 3));
  EXPECT_EQ(terrain().getVertWithID(id)->modifications, std::set<int32_t>{3});
}

TEST_F(ServerTerrainModifications, AnOffsetNeverWraps) {
  scripting_test::LogCapture log;
  struct WrapCase {
    const char* what;
    uint16_t digs;
    size_t layers;
    // The change under test, as a pointer to a ServerTerrain member.
    void (ServerTerrain::*change)(VertID);
    bool refused;
  };
  auto dig = &ServerTerrain::digVertex;
  const WrapCase cases[] = {
      {"dig to the lowest offset", 32767, 0, dig, false},
      {"dig below it", 32768, 0, dig, true},
      {"dig that takes a layer", 32768, 1, dig, false},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerModifiedVert& record = terrain().getOrCreateModifiedVert(vert->uniqueID);
    record.digCount = c.digs;
    record.layers.assign(c.layers, ServerModifiedVertFillData{1, {}});
    const ServerModifiedVert before = record;
    (terrain().*c.change)(vert->uniqueID);
    // An unchanged record means the change was refused.
    EXPECT_EQ(record == before, c.refused);
    // Whether the change is accepted or refused, the vertex shows the record's offset.
    EXPECT_EQ(vert->offset, record.fillOffset());
  }
  ServerModifiedVert& full = terrain().getOrCreateModifiedVert(vert->uniqueID);
  full.digCount = 0;
  // 32767 layers and no digs, so a further fill would push the offset past 32767 and is refused.
  full.layers.assign(32767, ServerModifiedVertFillData{1, {}});
  terrain().fillVertex(vert->uniqueID, 2);
  EXPECT_EQ(full.layers.size(), 32767u);
  full.layers.clear();
  // 65535 is the largest uint16_t, so the extra dig of a surface change would overflow the count
  // and is refused.
  full.digCount = 65535;
  terrain().changeVertexSurfaceFill(vert->uniqueID, 2);
  EXPECT_EQ(full.digCount, 65535);
  EXPECT_TRUE(full.layers.empty());
  // Each refusal logs a warning.
  EXPECT_TRUE(log.contains("WARNING:Fill of vertex "));
  EXPECT_TRUE(log.contains("WARNING:Surface change of vertex "));
}

TEST_F(ServerTerrainModifications, ScriptValuesAreStoredAndOnlySharedFaceValuesMarkTheFace) {
  VXLuaEnvironment& lua = harness.environment();
  // The first face of the vertex in map order.
  TerrainFace* face = vert->faces.begin()->second;
  terrain().savePrivateLuaStateForFace(face, evalRef(lua, "{secret = 1}"));
  // A private face value does not mark the face.
  EXPECT_TRUE(terrain().dirtyFaces.empty());
  terrain().saveSharedLuaStateForFace(face, evalRef(lua, "{crop = 'wheat'}"));
  EXPECT_EQ(terrain().dirtyFaces, std::set<FaceID>{face->uniqueID});

  terrain().savePrivateLuaStateForVertex(vert, evalRef(lua, "7"));
  // A private vertex value marks the vertex, unlike a private face value, which marks nothing.
  EXPECT_EQ(terrain().dirtyVerts, std::set<VertID>{vert->uniqueID});
  terrain().saveSharedLuaStateForVertex(vert, evalRef(lua, "'shared'"));

  EXPECT_EQ(terrain().getPrivateLuaStateForFace(face)["secret"].get().tostring(), "1");
  EXPECT_EQ(terrain().getSharedLuaStateForFace(face)["crop"].get().tostring(), "wheat");
  EXPECT_EQ(terrain().getPrivateLuaStateForVertex(vert).tostring(), "7");
  EXPECT_EQ(terrain().getSharedLuaStateForVertex(vert).tostring(), "shared");
  // The vertex holds its values too.
  ASSERT_NE(vert->sharedLuaState, nullptr);
  EXPECT_EQ(vert->sharedLuaState->get().tostring(), "shared");

  // Values that do not read, and faces without records, read as nil.
  terrain().getOrCreateModifiedVert(vert->uniqueID).privateState = "\x05";
  EXPECT_TRUE(terrain().getPrivateLuaStateForVertex(vert).isNil());
  // A level-5 face on the far side, which has no record.
  TerrainFace* other = terrain().getFaceWithID(faceIDForDirectionAtLevel(-kEditPlace, 5));
  EXPECT_TRUE(terrain().getSharedLuaStateForFace(other).isNil());
}

TEST_F(ServerTerrainModifications, CommittedModificationsShowOnNewFacesAndVerticesAfterARestart) {
  const FaceID level13 = faceIDForDirectionAtLevel(kEditPlace, 13);
  // The first corner of the level-13 face containing the spot, a coarser vertex than `vert`.
  TerrainFaceVert* corner = terrain().getFaceWithID(level13)->verts[0];
  const VertID fine = vert->uniqueID;
  const VertID coarse = corner->uniqueID;
  const FaceID face = vert->faces.begin()->first;

  // All changes go into one committed bulk transaction, so they are on disk before the restart.
  ASSERT_TRUE(harness.worldDatabase().startBulkTransaction());
  terrain().fillVertex(fine, 4);
  // Two fills of type 4 give offset 2.
  terrain().fillVertex(fine, 4);
  // Offset -1 and modification type 6 for the coarse corner.
  terrain().digVertex(coarse);
  terrain().addModificationForVertex(coarse, 6);
  terrain().saveSharedLuaStateForFace(terrain().getFaceWithID(face), evalRef(harness.environment(), "'kept'"));
  terrain().getOrCreateModifiedFace(face).transientRemovalMask = 0xF0;
  terrain().saveModifiedFace(face, true);
  ASSERT_TRUE(harness.worldDatabase().finishBulkTransaction());

  harness.restart();
  // A tick, and then loadAround, split the region again and read the stored groups.
  harness.tick();
  loadAround(kEditPlace);
  const TerrainFaceVert* fineAgain = terrain().getVertWithID(fine);
  const TerrainFaceVert* coarseAgain = terrain().getVertWithID(coarse);
  ASSERT_NE(fineAgain, nullptr);
  ASSERT_NE(coarseAgain, nullptr);
  EXPECT_EQ(fineAgain->offset, 2);
  EXPECT_EQ(fineAgain->fillObjectType, 4);
  // Two steps above the base, 2·2^-23.
  EXPECT_EQ(fineAgain->altitude, fineAgain->baseAltitude + 2 * kStep);
  // A corner of a level-13 face exists before its group is read, and takes its record then.
  EXPECT_EQ(coarseAgain->offset, -1);
  EXPECT_EQ(coarseAgain->modifications, std::set<int32_t>{6});
  const ServerModifiedFace* faceRecord = terrain().getModifiedFaceIfLoaded(face);
  ASSERT_NE(faceRecord, nullptr);
  // The face record and its shared value come back from the database along with the vertices.
  EXPECT_EQ(faceRecord->transientRemovalMask, 0xF0u);
  EXPECT_EQ(terrain().getSharedLuaStateForFace(terrain().getFaceWithID(face)).tostring(), "kept");
}

// ---- A killed process --------------------------------------------------------------------------

// Batch `batch` of changes: digs, fills and surface changes of a few vertices, face masks and
// stored objects, each batch one committed bulk transaction as the world's save makes them.
void applyBatch(ServerTerrain& terrain, int batch) {
  // Forty changes per batch. The vertex ID, face and change kind all depend on both `batch` and
  // `i`, so each batch differs from the one before.
  for (int i = 0; i < 40; ++i) {
    // For example, batch 1 with i = 2 gives 0x40 + (9 << 7) + (2 << 30).
    const VertID vertID = 0x40 + (static_cast<uint64_t>((batch * 7 + i) % 23) << 7) +
                          (static_cast<uint64_t>(i % 3) << 30);
    // The kind of change rotates with batch + i: dig, fill, surface change, modification type.
    switch ((batch + i) % 4) {
      case 0: terrain.digVertex(vertID); break;
      case 1: terrain.fillVertex(vertID, static_cast<uint32_t>(batch)); break;
      case 2: terrain.changeVertexSurfaceFill(vertID, static_cast<uint32_t>(i)); break;
      default: terrain.addModificationForVertex(vertID, static_cast<uint32_t>(batch % 5)); break;
    }
    // A level-15 face picked from at most 15 directions, so several changes in a batch touch the
    // same face.
    const FaceID faceID = faceIDForDirectionAtLevel(glm::dvec3(0.2 * (i % 5) - 0.4, 1.0, 0.1 * (batch % 3)), 15);
    // Toggles bit batch % 64 of the face's mask, then saves the face record.
    terrain.getOrCreateModifiedFace(faceID).transientRemovalMask ^= 1ULL << (batch % 64);
    terrain.saveModifiedFace(faceID, true);
    // Object IDs are batch·32 + 21; batch 2 adds 85.
    terrain.getOrCreateStoredObjects(faceID).objectIDs.insert(static_cast<uint64_t>(batch) * 32 + 21);
    terrain.saveStoredObjects(faceID, false);
  }
}

// The full key-to-value contents of the three terrain tables. The defaulted == compares all three.
struct TerrainTables {
  std::map<std::string, std::string> tri, vert, anchors;
  bool operator==(const TerrainTables&) const = default;
};

TerrainTables readTerrainTables(const std::string& path) {
  // Opens the database at `path` on its own and reads every record of the three tables.
  DatabaseEnvironment env(path, 32, 4);
  return {env.getDatabase("tri")->allData(), env.getDatabase("vert")->allData(),
          env.getDatabase("anchors")->allData()};
}

// What `batches` committed batches leave, replayed into a database of their own.
TerrainTables committed(int batches) {
  const std::string path = pelmora_test::makeTempDir("server-terrain-replay") + "/worlddb";
  {
    // The block closes the environment and the terrain before the tables are read again from the
    // same path.
    DatabaseEnvironment env(path, 32, 4);
    // Built with the same arguments as the child in runUntilKilled, so a replay matches what the
    // child writes.
    ServerTerrain terrain(nullptr, &env, 77u, 22);
    for (int b = 0; b < batches; ++b) {
      // One bulk transaction per batch, as in the child.
      env.startBulkTransaction();
      applyBatch(terrain, b);
      env.finishBulkTransaction();
    }
  }
  return readTerrainTables(path);
}

// Runs batches in a child, reporting each after its commit, and kills it with SIGKILL once
// `killAfter` were reported. Returns how many batches it reported.
int runUntilKilled(const std::string& path, int killAfter) {
  int fds[2];
  // The child writes each batch number into the pipe after that batch's commit.
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  // The child leaves its loop only by being killed or by _exit. Exit codes 3 (failed commit) and 4
  // (failed report) fail the signal check below.
  if (child == 0) {
    close(fds[0]);
    DatabaseEnvironment env(path, 32, 4);
    ServerTerrain terrain(nullptr, &env, 77u, 22);
    for (int batch = 0;; ++batch) {
      env.startBulkTransaction();
      applyBatch(terrain, batch);
      if (!env.finishBulkTransaction()) _exit(3);
      if (write(fds[1], &batch, sizeof batch) != sizeof batch) _exit(4);
    }
  }
  // Closing the parent's write end lets read see end of file once the child is dead.
  close(fds[1]);
  int reported = 0;
  int value = 0;
  // Reports already in the pipe are still read after the kill, so `reported` can exceed killAfter.
  while (read(fds[0], &value, sizeof value) == sizeof value) {
    if (++reported == killAfter) kill(child, SIGKILL);
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child and collects how it ended.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  return reported;
}

TEST(ServerTerrainDurability, AKilledServerLeavesExactlyItsCommittedRecordsAllReadable) {
  const std::string folder = pelmora_test::makeTempDir("server-terrain-kill");
  // Three kill points give three separate databases.
  for (int killAfter : {1, 4, 9}) {
    SCOPED_TRACE(killAfter);
    const std::string path = folder + "/worlddb" + std::to_string(killAfter);
    const int reported = runUntilKilled(path, killAfter);
    ASSERT_GE(reported, killAfter);

    const TerrainTables found = readTerrainTables(path);
    // Each "tri" record must decode, as a face group or as stored objects depending on its key.
    for (const auto& [key, value] : found.tri) {
      uint64_t id = 0;
      ASSERT_TRUE(uniqueIDFromKey(key, id));
      ServerModifiedFaceGroup group;
      ServerModifiedFaceStoredObjects objects;
      const bool isGroup = isFaceGroupRecordKey(id);
      EXPECT_TRUE(isGroup ? decodeTerrainRecord(value, group, "tri", id)
                          : decodeTerrainRecord(value, objects, "tri", id));
    }
    // Each "vert" record must decode as a vertex group.
    for (const auto& [key, value] : found.vert) {
      uint64_t id = 0;
      ASSERT_TRUE(uniqueIDFromKey(key, id));
      ServerModifiedVertGroup group;
      EXPECT_TRUE(decodeTerrainRecord(value, group, "vert", id));
    }
    // The batch in flight when the kill came may have committed before its report.
    const bool exact = found == committed(reported) || found == committed(reported + 1);
    EXPECT_TRUE(exact) << "reported " << reported;
  }
}

}  // namespace
}  // namespace server_test
