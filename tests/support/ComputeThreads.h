#pragma once

#include <nurlo/Runtime.h>

namespace korvane_test {

#if defined(__SANITIZE_THREAD__)
#define KORVANE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVANE_TEST_THREAD_SANITIZER 1
#endif
#endif

// OpenCV threads of the tests: one in ThreadSanitizer builds, where the
// compute library's TBB pool reports races inside itself (and would hide
// races of ours that run on its threads), else the runtime's default.
#ifdef KORVANE_TEST_THREAD_SANITIZER
constexpr int kComputeThreads = 1;
#else
constexpr int kComputeThreads = -1;
#endif

// The runtime's start-up options with the tests' OpenCV thread count.
inline nurlo::runtime::InitOptions initOptions() {
    nurlo::runtime::InitOptions options;
    options.mklThreads = kComputeThreads;
    return options;
}

}  // namespace korvane_test
