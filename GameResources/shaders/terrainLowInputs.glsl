// A coarser level's vertex: position and altitude, normal, material texture block and corner.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 normal;
layout(location = 2) in vec4 materialCoordinates;  // u, v of the block, s, t in it

vec2 materialUV() { return materialCoordinates.xy + materialCoordinates.zw * (16.0 / 4096.0); }
