#include "support/ComputeThreads.h"

#include <opencv2/core.hpp>

namespace {

// OpenCV's own pool (used without the runtime, and until a runtime start
// sets it) gets the tests' thread count before any test runs.
const bool kComputeThreadsSet = [] {
    if (korvane_test::kComputeThreads > 0) cv::setNumThreads(korvane_test::kComputeThreads);
    return true;
}();

}  // namespace
