#pragma once

#include <utility>
#include <vector>

#include "Crop/CropDesc.h"

namespace tolm_internal {
namespace batching {

// One cropper call fills one tensor, so all its requests must share a target
// size. Sorts `cropDescs` in place by target size (an unstable sort: read a
// request's origin from its `imageIndex`, not from its position) and cuts it
// into runs of equal target size of at most `maxBatchSize` requests each.
// Returns the runs as [begin, end) index pairs into the reordered vector, in
// order, covering every request once.
//
// Throws std::invalid_argument for an empty vector or a `maxBatchSize` of 0,
// leaving the vector as it was.
std::vector<std::pair<unsigned, unsigned>> reorderForBatching(std::vector<CropDesc>& cropDescs,
                                                              unsigned maxBatchSize);

}  // namespace batching
}  // namespace tolm_internal
