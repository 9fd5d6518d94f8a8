#pragma once

#include <tolm/Human.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tolm_internal {

// Greedy clustering of overlapping candidate boxes around the best-scoring
// remaining one, with one output per cluster built by `aggregations`.
//
// Candidates are read through their detection rectangle and score only. The
// clustering, in single precision:
//   order the candidate indices by descending score (stable: equal scores
//   keep input order) and use them as a FIFO queue; while it is not empty,
//   the front index h heads a new cluster, and every index c still waiting
//   is taken once, in queue order: with the intersection
//     iw = min(x_h + w_h, x_c + w_c) - max(x_h, x_c)   (ih likewise on y)
//     I  = iw * ih when iw > 0 and ih > 0, else 0
//     IoU = I / (w_c * h_c + w_h * h_h - I)
//   c joins the cluster unless IoU <= threshold (so an IoU equal to the
//   threshold stays apart, and a NaN IoU, as for two empty boxes, joins);
//   c otherwise goes back to the end of the queue.
// A cluster of at least `minCount` members yields one output: a default T
// passed through every aggregation in list order. Smaller clusters yield
// nothing; their members are consumed all the same. Outputs come in the
// order the clusters were formed, that is by descending head score.
//
// Plain data: copies are independent; `nms` is const and reentrant.
template <typename T>
struct NMS {
    // f(candidates, cluster, out): `cluster` holds candidate indices, head
    // first, then the members in the order they joined.
    using Aggregation =
        std::function<void(const std::vector<T>&, const std::vector<uint32_t>&, T&)>;

    std::vector<Aggregation> aggregations;
    uint32_t minCount = 1;

    // One output per kept cluster. When `keptIndices` is given, the candidate
    // index of each kept cluster's head is appended to it, in output order.
    std::vector<T> nms(const std::vector<T>& candidates, float threshold,
                       std::vector<int32_t>* keptIndices = nullptr) const;
};

// "best": out becomes a copy of the cluster's head (image, detection and
// keypoints); when the head has no keypoints, out has none either.
template <typename T>
struct FirstAggregation;
template <>
struct FirstAggregation<tolm::Human> {
    void operator()(const std::vector<tolm::Human>& candidates,
                    const std::vector<uint32_t>& cluster, tolm::Human& out) const;
};

// "mean": the score-weighted mean box of the members m, accumulated in
// cluster order in single precision from 0:
//   S = sum s_m, X1 = sum x_m s_m, Y1 = sum y_m s_m,
//   X2 = sum (x_m + w_m) s_m, Y2 = sum (y_m + h_m) s_m
//   out.x = X1 / S, out.y = Y1 / S, out.width = X2 / S - out.x,
//   out.height = Y2 / S - out.y
// and the score is the largest member score, never below 0. When S is not
// positive (every member scored 0, or less) there is no mean to take: out's
// rectangle is the head's. The image, the detection's image size and the
// keypoints of out are left as they are.
template <typename T>
struct MeanAggregation;
template <>
struct MeanAggregation<tolm::Human> {
    void operator()(const std::vector<tolm::Human>& candidates,
                    const std::vector<uint32_t>& cluster, tolm::Human& out) const;
};

extern template struct NMS<tolm::Human>;

}  // namespace tolm_internal
