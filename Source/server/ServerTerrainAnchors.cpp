// Anchors: which regions of the planet stay subdivided, and how deep.
//
// A face's `anchors` set holds the addresses of the active anchors' entries (as integers); its
// anchor level is the largest subdivision level among them. An anchor is in the set of its own
// faces, of every face of their subtrees down to its subdivision level, and of every ancestor up
// to the base face.
#include <algorithm>
#include <cstdint>

#include "foundation/Database.h"
#include "foundation/Log.h"
#include "scripting/LuaSerialization.h"
#include "server/ServerTerrain.h"
#include "terrain/IcoFaceLookup.h"

namespace {

// Lower-detail anchors take the id of their stored anchor with this top bit set, so removeAnchor
// can drop both from one id.
constexpr uint64_t kLowerDetailAnchorBit = 1ULL << 63;

// The key a face stores for an anchor is the address of its entry in activeAnchors; it stays valid
// because map nodes never move while the entry exists.
uint64_t faceKeyOf(const TerrainAnchor& anchor) { return reinterpret_cast<uintptr_t>(&anchor); }

// Reads the entry back from its address, so every key left in a face's set must name a live entry;
// releaseAnchor clears the faces before erasing the entry.
const TerrainAnchor& anchorOfFaceKey(uint64_t key) {
  return *reinterpret_cast<const TerrainAnchor*>(static_cast<uintptr_t>(key));
}

bool holds(const TerrainFace* face, const TerrainAnchor& anchor) {
  return face->anchors->count(faceKeyOf(anchor)) != 0;
}

// Only ever raises the level, clamped to the 8-bit field; lowering is done by recomputing with
// largestAnchorLevel.
void raiseAnchorLevel(TerrainFace* face, int level) {
  if (face->anchorLevel < level) face->anchorLevel = static_cast<uint8_t>(std::min(level, 255));
}

}  // namespace

// The maximum subdivision level over the face's anchors, 0 for an empty set; the scan stops once
// it reaches levels - 1, the finest level.
int ServerTerrain::largestAnchorLevel(const TerrainFace* face) const {
  int largest = 0;
  for (uint64_t key : *face->anchors) {
    largest = std::max<int>(largest, anchorOfFaceKey(key).subdivisionLevel);
    if (largest >= levels - 1) break;
  }
  return largest;
}

// Walks from the base face down the id's path, splitting faces where needed. Each face on the path
// takes the key, since every ancestor of a held face holds the anchor, and has its target level
// refreshed. Then the subtree below the target face is subdivided down to `level`.
TerrainFace* ServerTerrain::loadFaceForAnchor(TerrainAnchor& anchor, FaceID faceID, int level) {
  const uint64_t key = faceKeyOf(anchor);
  TerrainFace* face = baseFaces[faceIDBaseFace(faceID)];
  // The base face takes the key but, unlike the faces below it, its anchor level is not raised
  // here.
  face->anchors->insert(key);
  const int pathLevel = faceIDLevel(faceID);
  bool alreadyHeld = false;
  for (int i = 1; i <= pathLevel; ++i) {
    if (!face->isSplit()) subdivideFace(face);
    if (!face->isSplit()) break;  // the finest level: the id was checked, so this is never reached
    face = face->children[faceIDChildIndexAtLevel(faceID, i)];
    if (i == pathLevel) alreadyHeld = face->anchors->count(key) != 0;
    face->anchors->insert(key);
    raiseAnchorLevel(face, level);
    updateTargetLevelForFace(face);
  }
  // Only a target face that did not carry the key before this walk is subdivided below; one that
  // did is taken as already covered for this anchor.
  if (pathLevel == 0 || !alreadyHeld) subdivideSubtreeForAnchor(face, anchor, level);
  if (face->uniqueID != faceID) VXLog("whoops, bug");
  return face;
}

// Recursive: each descendant above `level` is split and its children take the key. For example, a
// level-10 face with level 13 gives the key to its descendants of levels 11, 12 and 13; a face
// already at level 13 adds nothing.
void ServerTerrain::subdivideSubtreeForAnchor(TerrainFace* face, TerrainAnchor& anchor, int level) {
  if (face->level >= level) return;
  if (!face->isSplit()) subdivideFace(face);
  // A level beyond the finest one stops at the finest faces.
  if (!face->isSplit()) return;
  const uint64_t key = faceKeyOf(anchor);
  for (TerrainFace* child : face->children) {
    child->anchors->insert(key);
    raiseAnchorLevel(child, level);
    updateTargetLevelForFace(child);
    subdivideSubtreeForAnchor(child, anchor, level);
  }
}

void ServerTerrain::removeAnchorFromSubtree(TerrainFace* face, TerrainAnchor& anchor) {
  face->anchors->erase(faceKeyOf(anchor));
  // The anchor level is recomputed only when this anchor could have been the largest, which avoids
  // rescanning the set otherwise.
  if (anchor.subdivisionLevel >= face->anchorLevel) {
    face->anchorLevel = static_cast<uint8_t>(largestAnchorLevel(face));
  }
  updateTargetLevelForFace(face);
  if (!face->isSplit()) return;
  // The anchor holds whole subtrees: a child without it has no descendant with it.
  for (TerrainFace* child : face->children) {
    // Children without the key are skipped, so the walk covers only the anchor's own subtree.
    if (holds(child, anchor)) removeAnchorFromSubtree(child, anchor);
  }
}

// Climbs from the parent and stops at the first ancestor that still has a child holding the
// anchor, such as a neighbour held by the same type-2 anchor; that ancestor and everything above
// it keep the key.
void ServerTerrain::removeAnchorFromAncestors(TerrainFace* face, TerrainAnchor& anchor) {
  for (TerrainFace* ancestor = face->parent; ancestor; ancestor = ancestor->parent) {
    bool heldBelow = false;
    for (TerrainFace* child : ancestor->children) heldBelow = heldBelow || holds(child, anchor);
    if (heldBelow) return;
    ancestor->anchors->erase(faceKeyOf(anchor));
    ancestor->anchorLevel = static_cast<uint8_t>(largestAnchorLevel(ancestor));
    updateTargetLevelForFace(ancestor);
  }
}

void ServerTerrain::releaseFacesOfAnchor(TerrainAnchor& anchor, const std::set<FaceID>& faceIDs) {
  for (FaceID id : faceIDs) {
    TerrainFace* face = getFaceWithID(id);
    if (!face) {
      VXLog("ERROR:Failed to load expected face for anchor removal");
      continue;
    }
    // The subtree goes first, so the ancestor check sees this face's children without the key.
    removeAnchorFromSubtree(face, anchor);
    removeAnchorFromAncestors(face, anchor);
  }
}

// When the face level and depth stay the same, faces in both the old and the new placement are
// kept untouched. New faces are loaded before the leftover old ones are released. Because of that
// order, ancestors shared with the new faces still have a holding child and keep the key, so they
// are never merged and split again.
bool ServerTerrain::applyAnchor(uint64_t anchorID, const TerrainAnchor& anchor) {
  if (!isFaceIDOfThisTerrain(anchor.faceID)) {
    VXLog("ERROR:Anchor %llx refused: %llx is no face of this terrain",
          static_cast<unsigned long long>(anchorID), static_cast<unsigned long long>(anchor.faceID));
    return false;
  }
  std::set<FaceID> oldFaces;
  auto active = activeAnchors.find(anchorID);
  if (active != activeAnchors.end()) {
    const TerrainAnchor& current = active->second;
    if (faceIDLevel(current.faceID) != faceIDLevel(anchor.faceID) ||
        current.subdivisionLevel != anchor.subdivisionLevel) {
      // Another face level or depth: the held regions may nest, so the old placement goes first.
      releaseAnchor(anchorID);
    } else {
      oldFaces = current.heldFaces;
    }
  }

  // The reference is the entry whose address becomes the face key, not the `anchor` argument.
  TerrainAnchor& entry = activeAnchors[anchorID];  // an existing entry keeps its address
  entry.faceID = anchor.faceID;
  entry.type = anchor.type;
  entry.subdivisionLevel = anchor.subdivisionLevel;
  entry.heldFaces = anchor.heldFaces;
  const int level = entry.subdivisionLevel;

  TerrainFace* face = nullptr;
  // A face kept from the old placement is looked up rather than walked again; erasing it from
  // oldFaces spares it from release.
  if (oldFaces.erase(anchor.faceID)) face = getFaceWithID(anchor.faceID);
  if (!face) face = loadFaceForAnchor(entry, anchor.faceID, level);
  entry.heldFaces.insert(face->uniqueID);

  // Type 2: every face of the same level that contains any of the held face's three corners is
  // held as well.
  if (entry.type == 2) {
    const std::set<FaceID> touching =
        faceIDsContainingPoints(face->verts[0]->normalizedVert, face->verts[1]->normalizedVert,
                                face->verts[2]->normalizedVert, face->level);
    for (FaceID id : touching) {
      if (id == face->uniqueID) continue;
      if (!oldFaces.erase(id)) loadFaceForAnchor(entry, id, level);
      entry.heldFaces.insert(id);
    }
  }

  releaseFacesOfAnchor(entry, oldFaces);
  return true;
}

// Faces drop the key before the entry is erased, because the key is the entry's address.
void ServerTerrain::releaseAnchor(uint64_t anchorID) {
  auto active = activeAnchors.find(anchorID);
  if (active == activeAnchors.end()) return;
  releaseFacesOfAnchor(active->second, active->second.heldFaces);
  activeAnchors.erase(active);
}

void ServerTerrain::addAnchor(uint64_t anchorID, FaceID faceID, uint8_t type,
                              uint8_t subdivisionLevel, uint8_t lowerLevel,
                              uint8_t lowerSubdivisionLevel) {
  // Clearing a pending release keeps an anchor that was removed and re-added within the same tick.
  anchorsToRelease.erase(anchorID);
  TerrainAnchor anchor;
  anchor.faceID = faceID;
  anchor.type = type;
  anchor.subdivisionLevel = subdivisionLevel;
  anchorsDatabase->setData(encodeTerrainRecord(anchor), serializeUniqueID(anchorID));
  applyAnchor(anchorID, anchor);

  if (lowerLevel == 0) return;
  const uint64_t dualID = anchorID | kLowerDetailAnchorBit;
  anchorsToRelease.erase(dualID);
  // For lowerLevel 3 the mask is 0xff << 10 = 0x3fc00. Together with the base-face bits 0x1f, it
  // keeps only the path down to the ancestor, and the level field is replaced by 3 << 5.
  const uint64_t pathBits = ((1ULL << (2 * lowerLevel + 2)) - 1) << 10;
  TerrainAnchor dual;
  dual.faceID = (faceID & (pathBits | 0x1f)) | (static_cast<uint64_t>(lowerLevel) << 5);
  dual.type = type;
  dual.subdivisionLevel = lowerSubdivisionLevel;
  anchorsDatabase->setData(encodeTerrainRecord(dual), serializeUniqueID(dualID));
  applyAnchor(dualID, dual);
}

void ServerTerrain::removeAnchor(uint64_t anchorID) {
  // Both ids are handled whether or not a lower-detail anchor exists. Nothing leaves the faces
  // until the next update, where releaseAnchor ignores ids that are not active.
  for (uint64_t id : {anchorID, anchorID | kLowerDetailAnchorBit}) {
    queuedAnchors.erase(id);
    anchorsDatabase->removeDataForKey(serializeUniqueID(id));
    anchorsToRelease.insert(id);
  }
}

void ServerTerrain::addTemporaryAnchorForFaceID(FaceID faceID, uint8_t subdivisionLevel) {
  for (const TemporaryAnchor& temporary : temporaryAnchors) {
    if (temporary.faceID == faceID) return;
  }
  // Counter 0 gives 57, counter 1 gives 89. These are always 25 modulo 32, so they never meet
  // client anchors at 22 to 24 modulo 32. The counter advances even when the anchor is refused.
  const uint64_t anchorID = temporaryAnchorCounter * 32 + 57;
  ++temporaryAnchorCounter;
  TerrainAnchor anchor;
  anchor.faceID = faceID;
  anchor.type = 2;
  anchor.subdivisionLevel = subdivisionLevel;
  if (!applyAnchor(anchorID, anchor)) return;
  // Only an applied anchor is aged and expired; temporary anchors are never written to the
  // database.
  temporaryAnchors.push_back(TemporaryAnchor{anchorID, faceID, 0.0f});
}
