#pragma once

// Non-maximum suppression over candidate boxes with inclusive corners.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <numeric>
#include <vector>

#include "Detector/MTCNN/Records.h"

namespace mtcnn {

// Inclusive area (x2 - x1 + 1) * (y2 - y1 + 1).
inline float boxArea(const ProposalBoundbox& b) { return (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1); }

// Inclusive intersection area, 0 when the boxes do not meet.
inline float intersectionArea(const ProposalBoundbox& a, const ProposalBoundbox& b) {
    const float w = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
    const float h = std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
    return w * h;
}

// Suppression: candidates are taken highest score first (order among equal
// scores unspecified); each one taken is passed to `keep(index)` and then drops
// every remaining candidate whose overlap with it exceeds `threshold` (strictly
// greater); the remaining ones keep their order. A taken candidate suppresses
// its neighbours whatever `keep` does with it. `keep` may change the taken box
// through its own reference to the list: its area is read before the call, the
// intersections after it.
template <NMSMode Mode, typename Keep>
void nms(const std::vector<ProposalBoundbox>& boxes, float threshold, Keep&& keep) {
    std::vector<std::size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return boxes[a].score > boxes[b].score; });
    std::deque<std::size_t> queue(order.begin(), order.end());
    while (!queue.empty()) {
        const std::size_t i = queue.front();
        queue.pop_front();
        const float areaI = boxArea(boxes[i]);
        keep(i);
        const ProposalBoundbox& head = boxes[i];
        for (std::size_t remaining = queue.size(); remaining > 0; --remaining) {
            const std::size_t j = queue.front();
            queue.pop_front();
            const float inter = intersectionArea(head, boxes[j]);
            const float areaJ = boxArea(boxes[j]);
            const float overlap = Mode == NMSMode::Union ? inter / (areaI + areaJ - inter)
                                                         : inter / std::min(areaI, areaJ);
            if (!(overlap > threshold)) queue.push_back(j);
        }
    }
}

}  // namespace mtcnn
