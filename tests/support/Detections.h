#pragma once

#include <tolm/Detection.h>

namespace korvane_test {

// A detection of score 1 at (x, y, w, h), found in an image of the recorded
// size.
inline tolm::Detection detection(float x, float y, float w, float h, int imageWidth = 640,
                                 int imageHeight = 480) {
    tolm::Detection d;
    d.rect = tolm::FloatRect(x, y, w, h);
    d.imageWidth = imageWidth;
    d.imageHeight = imageHeight;
    d.score = 1.0f;
    return d;
}

}  // namespace korvane_test
