/*
 * Sorts crop requests by target size, then cuts the sorted list into runs in one pass.
 */
#include "Crop/Batching.h"

#include <algorithm>
#include <stdexcept>

namespace tolm_internal {
namespace batching {

std::vector<std::pair<unsigned, unsigned>> reorderForBatching(std::vector<CropDesc>& cropDescs,
                                                              unsigned maxBatchSize) {
    if (cropDescs.empty()) throw std::invalid_argument("cropDescs must be >= 1");
    if (maxBatchSize == 0) throw std::invalid_argument("maxBatchSize must be >= 1");

    std::sort(cropDescs.begin(), cropDescs.end());

    std::vector<std::pair<unsigned, unsigned>> runs{{0u, 1u}};
    const auto count = static_cast<unsigned>(cropDescs.size());
    for (unsigned i = 1; i < count; ++i) {
        auto& run = runs.back();
        const CropDesc& head = cropDescs[run.first];
        // Only sizes are compared, so a run may mix layouts. Sizes A A A B with a maximum of 2
        // give [0,2), [2,3), [3,4): the third A finds its run full.
        if (cropDescs[i].targetSize == head.targetSize && run.second - run.first != maxBatchSize) {
            run.second = i + 1;
        } else {
            runs.emplace_back(i, i + 1);
        }
    }
    return runs;
}

}  // namespace batching
}  // namespace tolm_internal
