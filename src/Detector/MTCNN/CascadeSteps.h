#pragma once

// The cascade's decoding, suppression and assembly steps as pure functions
// over network outputs given as plain element views. They touch no pixels and
// run no network, so each can be checked with hand-made outputs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Detector/MTCNN/Geometry.h"
#include "Detector/MTCNN/Records.h"

namespace mtcnn {

// Read-only view of `size` consecutive elements of one network output.
template <typename T>
struct View {
    const T* data = nullptr;
    std::size_t size = 0;

    // True when the view holds at least `count` elements.
    bool holds(std::size_t count) const { return data != nullptr && size >= count; }
};
using FloatView = View<float>;

// First-network proposals of one pyramid level of scale m. `scores` has shape
// {1, 2, rows, cols}, `regressions` {1, 4, rows, cols}; every cell whose face
// score (channel 1) is not below `threshold` gives the 12-pixel window at
// stride 2 mapped back by 1/m, visited row by row. Appends to `out`; false
// (and nothing appended) when an output is too small for the shape.
bool decodeFirstLayer(FloatView scores, FloatView regressions, int rows, int cols, float m,
                     float threshold, std::vector<ProposalBoundbox>& out);

// Per-level suppression (union, 0.5): appends the kept candidates whose first
// two offsets lie in [-maxImageSize, +maxImageSize].
void suppressLevel(const std::vector<ProposalBoundbox>& level, int maxImageSize,
                   std::vector<ProposalBoundbox>& out);

// Merge (union, 0.7): for each kept candidate applies its own offsets, squares
// it and, unless it reaches more than 1.5 image sides out of the W x H image,
// appends it to `out` and its tile to `tiles`.
void mergeCandidates(const std::vector<ProposalBoundbox>& candidates, int W, int H,
                     std::vector<ProposalBoundbox>& out, std::vector<Tile>& tiles);

// Second network: `scores` two per candidate (face score second), `offsets`
// four per candidate. Survivors keep corners and sourceIndex and take the new
// score and offsets; they replace `candidates` (Ok), else nothing changes
// (NoFaces). PlanExecutionFailed when an output is too small.
Status decodeSecondLayer(FloatView scores, FloatView offsets, float threshold,
                         std::vector<ProposalBoundbox>& candidates);

// Outputs of the third network; the optional three are used only when
// `hasExtras` is set (a result of at least six outputs).
struct ThirdLayerOutputs {
    FloatView scores;     // two per candidate
    FloatView offsets;    // four per candidate
    FloatView landmarks;  // five x fractions, then five y fractions, per candidate
    bool hasExtras = false;
    FloatView auxiliary;           // four per candidate
    FloatView angles;              // three per candidate, scaled by 90
    View<uint32_t> auxiliaryCode;  // one per candidate
};

// Third network: survivors get the refined box (offsets applied), the new score
// and offsets; their landmarks refer to the box before refinement. Survivors
// replace `candidates` and their descriptions are appended (Ok), else nothing
// changes (NoFaces). PlanExecutionFailed when an output is too small.
Status decodeThirdLayer(const ThirdLayerOutputs& outputs, float threshold,
                        std::vector<ProposalBoundbox>& candidates,
                        std::vector<Description>& descriptions);

// Landmarks of a third-stage candidate: x = trunc(x1 + w * L[p] - 1),
// y = trunc(y1 + h * L[5 + p] - 1) over the inclusive size of `box`.
void thirdLayerLandmarks(const ProposalBoundbox& box, const float* fractions, int x[5], int y[5]);

// Moves a box down by 8 % of its height (top first, then bottom from the new top).
void moveBoxDown(ProposalBoundbox& box);

// v clamped to [0, limit - 1], scaled by s and truncated.
int clampAndScale(int v, int limit, float s);

// Final suppression (minimum, 0.7) and assembly: for each kept box, highest
// score first, moves it down when `moveDown` is set (a fourth network runs),
// appends its Detection (corners and landmarks clamped to the working size and
// scaled back) and appends the squared box and its tile for the fourth network.
void assembleDetections(std::vector<ProposalBoundbox>& boxes,
                        const std::vector<Description>& descriptions, bool moveDown,
                        const WorkingSize& size, std::vector<Detection>& out,
                        std::vector<ProposalBoundbox>& fourthBoxes, std::vector<Tile>& fourthTiles);

// Fourth network: 136 values per box (68 x fractions, then 68 y fractions) of
// boxes start to end - 1, read from slot b - start; appends one Landmarks68
// per box. False (nothing appended) when the output is too small.
bool decodeFourthLayer(FloatView output, const std::vector<ProposalBoundbox>& boxes,
                       std::vector<Landmarks68>& out, unsigned start, unsigned end);

}  // namespace mtcnn
