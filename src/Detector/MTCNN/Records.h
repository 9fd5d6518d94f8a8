#pragma once

// Records and statuses of the cascade face finder. All coordinates are pixels
// of the matrix a call was given, corners inclusive: a box (x1, y1, x2, y2)
// spans x2 - x1 + 1 columns and y2 - y1 + 1 rows.

#include <cstdint>
#include <optional>

namespace mtcnn {

// Result of every detection and redetection operation, passed as an unsigned
// 32-bit value.
enum Status : uint32_t {
    Ok = 0,
    NotInitialized = 1,       // first, second or third plan missing, or fourth required but missing
    HighMemoryUsage = 2,      // asynchronous detection refused by the watermark
    NoFaces = 3,              // no candidate survived a stage; in redetection the face is lost
    EmptyImage = 4,           // the matrix has no data or no elements
    PlanExecutionFailed = 5,  // a network run failed (or could not be queued)
    UnexpectedLNetSize = 6,   // fourth size is neither 96 nor 160
    BadParameters = 7,        // bad arguments: no detections to redetect, a matrix that is
                              // not 3-channel 8-bit (or float), a pyramid that would not end
};

// Overlap measure of non-maximum suppression.
enum class NMSMode : int {
    Union = 0,    // intersection over union
    Minimum = 1,  // intersection over the smaller of the two areas
};

// Box given by its corners (left, top, right, bottom).
template <typename T>
struct Rectangle {
    T x1{};
    T y1{};
    T x2{};
    T y2{};
};

// One candidate box with its score and the offsets of the network that scored
// it (for x1, y1, x2, y2, in units of box width and height).
struct ProposalBoundbox {
    float x1 = 0.f;
    float y1 = 0.f;
    float x2 = 0.f;
    float y2 = 0.f;
    float score = 0.f;
    float regression[4] = {0.f, 0.f, 0.f, 0.f};
    int sourceIndex = 0;  // input detection in batch redetection; not read by detection
};

// Crop of one candidate: the part of the box that lies in the image (src*) and
// where that part lands inside the unclipped box (dst*), all inclusive, plus
// the size of the unclipped box.
struct Tile {
    int srcLeft = 0;
    int srcTop = 0;
    int srcRight = 0;
    int srcBottom = 0;
    int dstLeft = 0;
    int dstTop = 0;
    int dstRight = 0;
    int dstBottom = 0;
    int width = 0;
    int height = 0;
};

// Per surviving third-stage candidate. The last three fields come from the
// optional outputs of the third network and are zero when it has fewer than
// six outputs.
struct Description {
    int x[5] = {};
    int y[5] = {};
    float auxiliary[4] = {};
    float angles[3] = {};
    uint32_t auxiliaryCode = 0;
};

// N points: all x first, then all y.
template <unsigned N>
struct BaseLandmarks {
    int x[N] = {};
    int y[N] = {};
};

using Landmarks5 = BaseLandmarks<5>;
using Landmarks68 = BaseLandmarks<68>;

// A face found by the cascade.
struct Detection {
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    Landmarks5 landmarks;
    std::optional<Landmarks68> landmarks68;
    float score = 0.f;
    float auxiliary[4] = {};
    float angles[3] = {};
    uint32_t auxiliaryCode = 0;
};

}  // namespace mtcnn
