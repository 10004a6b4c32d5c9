// A coarser level's vertex: position and altitude, normal, material texture block and corner.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 normal;
layout(location = 2) in vec4 materialCoordinates;  // u, v of the block, s, t in it
// The fragment stage gets the corner coordinates (s, t) as its texture coordinates, and the block
// with the corner coordinates of the face's first corner.
layout(location = 5) flat out vec4 outBlock;

void passMaterialCoordinates(out vec2 cornerCoordinates) {
  cornerCoordinates = materialCoordinates.zw;
  outBlock = materialCoordinates;
}
