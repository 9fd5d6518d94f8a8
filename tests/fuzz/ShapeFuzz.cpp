// Shape texts: a refused text leaves the shape unchanged; an accepted one
// prints as a text that reads back the same shape and prints the same.

#include <string>

#include "SDK/RuntimeHelpers.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const nurlo::TensorShape sentinel{7, 5, 3};
    nurlo::TensorShape shape = sentinel;
    if (!tolm_internal::parseShape(text, shape)) {
        FUZZ_CHECK(shape == sentinel);
        return 0;
    }
    const std::string printed = tolm_internal::shapeToStr(shape);
    nurlo::TensorShape reread;
    FUZZ_CHECK(tolm_internal::parseShape(printed, reread));
    FUZZ_CHECK(reread == shape);
    FUZZ_CHECK(tolm_internal::shapeToStr(reread) == printed);
    return 0;
}
