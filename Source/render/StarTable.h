#pragma once
// The fixed star table shared by the globe view's sky and the world's sky renderer: 4096 stars,
// each a unit direction (x, y, z) and a brightness value w, ordered by w from 8.43 (record 0) down
// to 1.19 (record 4095). 64 KiB, the layout of a vertex buffer of four 32-bit floats per star.
//
// The table is built once, on first use, from constants; any thread may read it.

#include <array>
#include <cstddef>

#include <glm/vec4.hpp>

inline constexpr size_t kStarCount = 4096;

const std::array<glm::vec4, kStarCount>& starTable();
