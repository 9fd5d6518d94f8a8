#pragma once

#include "Detector/MTCNN/Records.h"

namespace mtcnn_test {

// A candidate with the given corners and score, everything else zero.
inline mtcnn::ProposalBoundbox box(float x1, float y1, float x2, float y2, float score = 0.f) {
    mtcnn::ProposalBoundbox b;
    b.x1 = x1;
    b.y1 = y1;
    b.x2 = x2;
    b.y2 = y2;
    b.score = score;
    return b;
}

}  // namespace mtcnn_test
