/*
 * Reduces overlapping candidates to one output per group, working on indices into the input vector
 * throughout, so candidates are never moved or changed. The clustering loop reads a T only through
 * rectOf and scoreOf, and the aggregations then fill in the output. Another T therefore needs both
 * overloads and its own explicit instantiation at the end.
 */
#include "Detector/NMS.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tolm_internal {

namespace {

const tolm::FloatRect& rectOf(const tolm::Human& human) { return human.detection.rect; }
float scoreOf(const tolm::Human& human) { return human.detection.score; }

// Descending score. A NaN score ranks below every number, so that the order
// stays a strict weak one; NaN scores do not come out of the decoders.
bool scoresHigher(float a, float b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

float intersectionOverUnion(const tolm::FloatRect& head, const tolm::FloatRect& other) {
    const float iw =
        std::min(head.x + head.width, other.x + other.width) - std::max(head.x, other.x);
    const float ih =
        std::min(head.y + head.height, other.y + other.height) - std::max(head.y, other.y);
    // Both extents are tested because two negative ones multiply to a positive area: boxes apart
    // by 5 on x and 4 on y would otherwise overlap by 20.
    const float intersection = iw > 0.0f && ih > 0.0f ? iw * ih : 0.0f;
    const float headArea = head.width * head.height;
    const float otherArea = other.width * other.height;
    // Two 10x10 boxes shifted by 5 along x share 50 of a union of 150, so the result is 0.333.
    return intersection / (otherArea + headArea - intersection);
}

}  // namespace

template <typename T>
std::vector<T> NMS<T>::nms(const std::vector<T>& candidates, float threshold,
                           std::vector<int32_t>* keptIndices) const {
    std::vector<uint32_t> queue(candidates.size());
    std::iota(queue.begin(), queue.end(), 0u);
    std::stable_sort(queue.begin(), queue.end(), [&](uint32_t a, uint32_t b) {
        return scoresHigher(scoreOf(candidates[a]), scoreOf(candidates[b]));
    });

    std::vector<T> result;
    std::vector<uint32_t> cluster;
    std::vector<uint32_t> waiting;
    while (!queue.empty()) {
        // The head enters neither list again, as the pass below starts at 1, so the queue shrinks
        // by at least one each round and the loop ends.
        const uint32_t head = queue.front();
        const tolm::FloatRect& headRect = rectOf(candidates[head]);
        cluster.assign(1, head);
        waiting.clear();
        // One pass over the rest of the queue: joiners leave it, the others
        // keep their order at its end.
        for (size_t q = 1; q < queue.size(); ++q) {
            const uint32_t c = queue[q];
            // Written as a negated <= because every ordered comparison with NaN is false; a plain
            // > would leave NaN pairs apart.
            if (!(intersectionOverUnion(headRect, rectOf(candidates[c])) <= threshold))
                cluster.push_back(c);
            else
                waiting.push_back(c);
        }
        // The waiting indices are still in score order, so no new sort is needed, and the old
        // storage is reused in the next round. This has to come before the minCount test, whose
        // continue would otherwise meet the same queue for ever.
        queue.swap(waiting);

        if (cluster.size() < minCount) continue;
        T out{};
        // Order matters, since all aggregations write to the same output: FirstAggregation placed
        // after MeanAggregation would replace the mean box with the head's.
        for (const Aggregation& aggregate : aggregations) aggregate(candidates, cluster, out);
        result.push_back(std::move(out));
        if (keptIndices) keptIndices->push_back(static_cast<int32_t>(head));
    }
    return result;
}

void FirstAggregation<tolm::Human>::operator()(const std::vector<tolm::Human>& candidates,
                                               const std::vector<uint32_t>& cluster,
                                               tolm::Human& out) const {
    const tolm::Human& head = candidates[cluster.front()];
    out.image = head.image;
    out.detection = head.detection;
    out.landmarks17 = head.hasLandmarks17 ? head.landmarks17 : tolm::HumanLandmarks17();
    out.hasLandmarks17 = head.hasLandmarks17;
}

void MeanAggregation<tolm::Human>::operator()(const std::vector<tolm::Human>& candidates,
                                              const std::vector<uint32_t>& cluster,
                                              tolm::Human& out) const {
    float s = 0.0f, x1 = 0.0f, y1 = 0.0f, x2 = 0.0f, y2 = 0.0f, best = 0.0f;
    for (uint32_t m : cluster) {
        const tolm::FloatRect& r = candidates[m].detection.rect;
        const float score = candidates[m].detection.score;
        s += score;
        x1 += r.x * score;
        y1 += r.y * score;
        // The right edge is averaged, and the width follows from it. Spans 0 to 10 with score 0.75
        // and 4 to 14 with score 0.25 give x = 1 and right edge 11, so width 10.
        x2 += (r.x + r.width) * score;
        y2 += (r.y + r.height) * score;
        best = std::max(best, score);
    }
    tolm::FloatRect& rect = out.detection.rect;
    if (s > 0.0f) {
        rect.x = x1 / s;
        rect.y = y1 / s;
        rect.width = x2 / s - rect.x;
        rect.height = y2 / s - rect.y;
    } else {
        // Dividing by S would report a NaN box.
        rect = candidates[cluster.front()].detection.rect;
    }
    out.detection.score = best;
}

template struct NMS<tolm::Human>;

}  // namespace tolm_internal
