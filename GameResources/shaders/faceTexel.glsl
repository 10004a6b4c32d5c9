// A face's colour in a material texture of 16-texel blocks (the globe's and the coarser terrain
// levels'): the triangle index image names, at the fragment's corner coordinates, which texel of
// the face's block it shows (in sixteenths of its red channel); the face shading image darkens it
// towards the face's edges.
//
// The corner coordinates are first kept within the quarter of the two images that holds the face's
// triangle, named by the corner coordinates of one of its corners: a face smaller than a pixel
// sees its interpolated coordinates run far past its triangle, and the other quarters name texels
// of the block that a face of its detail was not given.
vec2 withinFaceQuarter(vec2 cornerCoordinates, vec2 oneCorner) {
  vec2 quarter = floor(oneCorner * 2.0) * 0.5;
  return clamp(cornerCoordinates, quarter + 1.0 / 128.0, quarter + 0.5 - 1.0 / 128.0);
}

// `block`: u, v of the block's first texel; `cornerCoordinates` as interpolated; `oneCorner` those
// of one corner of the face.
vec3 faceColour(sampler2D materials, sampler2D triangleIndex, sampler2D faceShading, vec2 block,
                vec2 cornerCoordinates, vec2 oneCorner) {
  vec2 st = withinFaceQuarter(cornerCoordinates, oneCorner);
  ivec2 size = textureSize(materials, 0);
  int index = int(texture(triangleIndex, st).r * 255.0 / 16.0 + 0.5);
  ivec2 texel = ivec2(int(block.x * float(size.x) + 0.5) + index, int(block.y * float(size.y) + 0.5));
  return texelFetch(materials, clamp(texel, ivec2(0), size - 1), 0).rgb * texture(faceShading, st).r;
}
