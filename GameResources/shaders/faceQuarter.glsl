// The corner coordinates of a face's fragment kept within the quarter of the face images (the
// triangle index and shading images) that holds the face's triangle, named by the corner
// coordinates of one of its corners. A face smaller than a pixel sees its interpolated
// coordinates run far past its triangle, and the other quarters name texels of the face's block
// that a face of its detail was not given.
vec2 withinFaceQuarter(vec2 cornerCoordinates, vec2 oneCorner) {
  vec2 quarter = floor(oneCorner * 2.0) * 0.5;
  return clamp(cornerCoordinates, quarter + 1.0 / 128.0, quarter + 0.5 - 1.0 / 128.0);
}
