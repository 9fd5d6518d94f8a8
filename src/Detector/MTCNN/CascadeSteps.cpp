/*
 * Turns raw network outputs into boxes, landmarks and finished detections, one step per stage of
 * the cascade. Each pyramid level is decoded and suppressed by itself, the levels are merged into
 * squared boxes with tiles, and the later decoders filter those boxes and attach new scores,
 * offsets and points. Boxes and the lists beside them are matched by index alone, so a step that
 * appends or drops entries must keep them parallel. Decoders check output sizes before reading and
 * touch the caller's lists only on success.
 */
#include "Detector/MTCNN/CascadeSteps.h"

#include <algorithm>
#include <cmath>

#include "Detector/MTCNN/NMS.h"

namespace mtcnn {

bool decodeFirstLayer(FloatView scores, FloatView regressions, int rows, int cols, float m,
                     float threshold, std::vector<ProposalBoundbox>& out) {
    // An empty output grid counts as success with nothing found, so only a size mismatch makes the
    // caller fail.
    if (rows <= 0 || cols <= 0) return true;
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (!scores.holds(2 * plane) || !regressions.holds(4 * plane)) return false;
    const float s = 1.f / m;
    const float* face = scores.data + plane;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const std::size_t cell = static_cast<std::size_t>(y) * cols + x;
            if (face[cell] < threshold) continue;
            ProposalBoundbox box;
            // On the scaled level the window spans 2x + 1 to 2x + 12. With x = 10 and m = 0.5, s
            // is 2, so x1 = floor(21 * 2) = 42 and x2 = floor(32 * 2) = 64.
            box.x1 = std::floor(static_cast<float>(2 * x + 1) * s);
            box.y1 = std::floor(static_cast<float>(2 * y + 1) * s);
            box.x2 = std::floor(static_cast<float>(2 * x + 12) * s);
            box.y2 = std::floor(static_cast<float>(2 * y + 12) * s);
            box.score = face[cell];
            // Offsets are planar: offset k of a cell lies k whole planes after offset 0, not next
            // to it.
            for (int k = 0; k < 4; ++k) box.regression[k] = regressions.data[k * plane + cell];
            out.push_back(box);
        }
    }
    return true;
}

void suppressLevel(const std::vector<ProposalBoundbox>& level, int maxImageSize,
                   std::vector<ProposalBoundbox>& out) {
    const float bound = static_cast<float>(maxImageSize);
    nms<NMSMode::Union>(level, 0.5f, [&](std::size_t i) {
        const ProposalBoundbox& box = level[i];
        // Written as range tests that must hold, so a NaN offset fails them and the box is
        // dropped.
        if (-bound <= box.regression[0] && box.regression[0] <= bound &&
            -bound <= box.regression[1] && box.regression[1] <= bound) {
            out.push_back(box);
        }
    });
}

void mergeCandidates(const std::vector<ProposalBoundbox>& candidates, int W, int H,
                     std::vector<ProposalBoundbox>& out, std::vector<Tile>& tiles) {
    nms<NMSMode::Union>(candidates, 0.7f, [&](std::size_t i) {
        ProposalBoundbox box = candidates[i];
        applyRegression(box, candidates[i].regression);
        squareBox(box);
        if (exceedsBound(box, W, H)) return;
        // Box and tile are pushed together, so that index i means the same face in both lists.
        out.push_back(box);
        tiles.push_back(makeTile(box, W, H));
    });
}

Status decodeSecondLayer(FloatView scores, FloatView offsets, float threshold,
                         std::vector<ProposalBoundbox>& candidates) {
    const std::size_t n = candidates.size();
    if (!scores.holds(2 * n) || !offsets.holds(4 * n)) return PlanExecutionFailed;
    std::vector<ProposalBoundbox> survivors;
    for (std::size_t j = 0; j < n; ++j) {
        const float score = scores.data[2 * j + 1];
        if (score < threshold) continue;
        ProposalBoundbox box = candidates[j];
        box.score = score;
        // The offsets are only stored here; mergeCandidates or refineForThirdLayer applies them
        // later.
        std::copy_n(offsets.data + 4 * j, 4, box.regression);
        survivors.push_back(box);
    }
    if (survivors.empty()) return NoFaces;
    candidates = std::move(survivors);
    return Ok;
}

void thirdLayerLandmarks(const ProposalBoundbox& box, const float* fractions, int x[5], int y[5]) {
    const float w = box.x2 - box.x1 + 1;
    const float h = box.y2 - box.y1 + 1;
    for (int p = 0; p < 5; ++p) {
        // A box from x1 = 10 to x2 = 57 has w = 48, so a fraction of 0.5 gives 10 + 24 - 1 = 33.
        x[p] = truncToInt(box.x1 + w * fractions[p] - 1);
        y[p] = truncToInt(box.y1 + h * fractions[5 + p] - 1);
    }
}

Status decodeThirdLayer(const ThirdLayerOutputs& o, float threshold,
                        std::vector<ProposalBoundbox>& candidates,
                        std::vector<Description>& descriptions) {
    const std::size_t n = candidates.size();
    if (!o.scores.holds(2 * n) || !o.offsets.holds(4 * n) || !o.landmarks.holds(10 * n)) {
        return PlanExecutionFailed;
    }
    if (o.hasExtras &&
        (!o.auxiliary.holds(4 * n) || !o.angles.holds(3 * n) || !o.auxiliaryCode.holds(n))) {
        return PlanExecutionFailed;
    }
    std::vector<ProposalBoundbox> survivors;
    std::vector<Description> found;
    for (std::size_t j = 0; j < n; ++j) {
        const float score = o.scores.data[2 * j + 1];
        if (score < threshold) continue;
        const ProposalBoundbox& input = candidates[j];
        ProposalBoundbox box = input;
        const float* r = o.offsets.data + 4 * j;
        // The corners move now, and the offsets copied below are only a record: applying them
        // again would shift the box twice.
        applyRegression(box, r);
        box.score = score;
        std::copy_n(r, 4, box.regression);
        Description d;
        thirdLayerLandmarks(input, o.landmarks.data + 10 * j, d.x, d.y);
        if (o.hasExtras) {
            std::copy_n(o.auxiliary.data + 4 * j, 4, d.auxiliary);
            for (int k = 0; k < 3; ++k) d.angles[k] = o.angles.data[3 * j + k] * 90.f;
            d.auxiliaryCode = o.auxiliaryCode.data[j];
        }
        survivors.push_back(box);
        found.push_back(d);
    }
    if (survivors.empty()) return NoFaces;
    candidates = std::move(survivors);
    // Candidates are replaced but descriptions appended, so the two line up by index, as
    // assembleDetections needs, only when `descriptions` was empty on entry.
    descriptions.insert(descriptions.end(), found.begin(), found.end());
    return Ok;
}

void moveBoxDown(ProposalBoundbox& box) {
    box.y1 = static_cast<float>(box.y1 + 0.08 * (static_cast<double>(box.y2) - box.y1));
    // With y1 = 100 and y2 = 200 the top becomes 108 and the bottom 200 + 0.08 * 92 = 207.36.
    box.y2 = static_cast<float>(box.y2 + 0.08 * (static_cast<double>(box.y2) - box.y1));
}

int clampAndScale(int v, int limit, float s) {
    // Clamping comes before scaling: v = 1200 with limit 1000 and s = 1.92 gives 999 * 1.92,
    // truncated to 1918.
    const int clamped = std::max(0, std::min(v, limit - 1));
    return truncToInt(static_cast<float>(clamped) * s);
}

void assembleDetections(std::vector<ProposalBoundbox>& boxes,
                        const std::vector<Description>& descriptions, bool moveDown,
                        const WorkingSize& size, std::vector<Detection>& out,
                        std::vector<ProposalBoundbox>& fourthBoxes,
                        std::vector<Tile>& fourthTiles) {
    const int W = size.width;
    const int H = size.height;
    nms<NMSMode::Minimum>(boxes, 0.7f, [&](std::size_t i) {
        ProposalBoundbox& box = boxes[i];
        // Moved first, so that the corners written out and the square for the fourth network both
        // start from the lowered box; the landmarks stay put.
        if (moveDown) moveBoxDown(box);
        Detection d;
        d.x1 = clampAndScale(truncToInt(box.x1), W, size.scaleX);
        d.y1 = clampAndScale(truncToInt(box.y1), H, size.scaleY);
        d.x2 = clampAndScale(truncToInt(box.x2), W, size.scaleX);
        d.y2 = clampAndScale(truncToInt(box.y2), H, size.scaleY);
        const Description& desc = descriptions[i];
        for (int p = 0; p < 5; ++p) {
            d.landmarks.x[p] = clampAndScale(desc.x[p], W, size.scaleX);
            d.landmarks.y[p] = clampAndScale(desc.y[p], H, size.scaleY);
        }
        d.score = box.score;
        std::copy_n(desc.auxiliary, 4, d.auxiliary);
        std::copy_n(desc.angles, 3, d.angles);
        d.auxiliaryCode = desc.auxiliaryCode;
        out.push_back(d);
        // Kept in working-size coordinates, because the fourth network's crops are cut from the
        // working image.
        ProposalBoundbox square = box;
        squareBox(square);
        fourthBoxes.push_back(square);
        fourthTiles.push_back(makeTile(square, W, H));
    });
}

bool decodeFourthLayer(FloatView output, const std::vector<ProposalBoundbox>& boxes,
                       std::vector<Landmarks68>& out, unsigned start, unsigned end) {
    if (end <= start) return true;
    if (end > boxes.size() || !output.holds(static_cast<std::size_t>(end - start) * 136)) {
        return false;
    }
    for (unsigned b = start; b < end; ++b) {
        const ProposalBoundbox& box = boxes[b];
        const float w = box.x2 - box.x1 + 1;
        const float h = box.y2 - box.y1 + 1;
        const float* f = output.data + static_cast<std::size_t>(b - start) * 136;
        Landmarks68 points;
        for (int k = 0; k < 68; ++k) {
            // Unlike the third network's points there is no - 1 here: x1 = 100, x2 = 195 and a
            // fraction of 0.25 give 0.25 * 96 + 100 = 124.
            points.x[k] = truncToInt(f[k] * w + box.x1);
            points.y[k] = truncToInt(f[68 + k] * h + box.y1);
        }
        out.push_back(points);
    }
    return true;
}

}  // namespace mtcnn
