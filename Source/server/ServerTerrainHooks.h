#pragma once
// What the server terrain tells the other parts of the server world, beyond the face hooks every
// terrain gives its object manager (TerrainObjectManagerHooks). The server object manager and the
// path creator implement these and attach themselves to the terrain after it exists; until one
// is attached (the pointer is null) the terrain skips its calls. Everything is called on the
// internal-server thread, from inside the terrain's own operations.

struct TerrainFace;
struct TerrainFaceVert;

class ServerTerrainObjectHooks {
 public:
  virtual ~ServerTerrainObjectHooks() = default;
  // A corner of the face was dug, filled or given another surface: the objects of the face (and
  // of its coarser ancestors down to level 13) stay as they are from now on. The object manager
  // turns the face's transient objects into stored ones, sets the face's removal mask to all ones
  // and saves the face's group and stored objects through the terrain, marked dirty.
  virtual void makeFaceObjectsPermanent(TerrainFace* face) = 0;
};

class ServerTerrainPathHooks {
 public:
  virtual ~ServerTerrainPathHooks() = default;
  // A face was created (after the object manager and the subdivision script saw it), and each of
  // its three corners.
  virtual void faceAdded(TerrainFace* face) = 0;
  virtual void vertAdded(TerrainFaceVert* vert) = 0;
  // The face's shape changed: its connections are rebuilt, or with `reconnect` false only cut.
  virtual void faceChanged(TerrainFace* face, bool reconnect) = 0;
  // The face is about to be merged away (before the terrain detaches it from its corners).
  virtual void faceWillBeRemoved(TerrainFace* face) = 0;
  // The vertex is about to be deleted by the purge.
  virtual void vertWillBeRemoved(TerrainFaceVert* vert) = 0;
  // The vertex's height changed: its edges are cut, its finest faces are queued for reconnection
  // and it is entered as changed in the graph's change records.
  virtual void vertChanged(TerrainFaceVert* vert) = 0;
  // Rebuilds the queued connections and swaps in the new graph when it can.
  virtual void applyGraphChanges() = 0;
};
