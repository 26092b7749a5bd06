// SPDX-License-Identifier: MIT
// The program's icon as ready pixels, made from its PNG files when the program is built
// (icon_pixels.cpp).
#pragma once

#include <cstdint>

namespace res {

struct IconImage {
    int size;                 // width and height
    const std::uint32_t* argb; // size * size pixels, row by row, each 0xAARRGGBB (not premultiplied)
};

extern const IconImage kMainFrameImages[];
extern const int kMainFrameImageCount;

} // namespace res
