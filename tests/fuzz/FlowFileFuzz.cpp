// The optical-flow files: raw images of doubles and of 16-bit values that
// load save back to files that load the same elements; a loaded flow file
// holds two channels of values inside -200..200.

#include <cstring>

#include "OpticalFlow/OpticalFlow.h"
#include "fuzz/FuzzSupport.h"

namespace {

template <class T>
void checkRoundTrip(const char* path, const korvane_fuzz::ScratchFile& output) {
    Image<T> image;
    if (!image.loadImage(path)) return;
    FUZZ_CHECK(image.elementCount == image.width * image.height * image.channels);
    FUZZ_CHECK(image.saveImage(output.path()));
    Image<T> reloaded;
    FUZZ_CHECK(reloaded.loadImage(output.path()));
    FUZZ_CHECK(reloaded.width == image.width && reloaded.height == image.height &&
               reloaded.channels == image.channels && reloaded.imageType == image.imageType);
    FUZZ_CHECK(image.elementCount == 0 ||
               std::memcmp(reloaded.data, image.data, sizeof(T) * image.elementCount) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const korvane_fuzz::ScratchFile input("input.raw"), output("output.raw");
    const char* path = input.write(data, size);
    checkRoundTrip<double>(path, output);
    checkRoundTrip<unsigned short>(path, output);

    Image<double> flow;
    if (OpticalFlow::LoadOpticalFlow(path, flow)) {
        FUZZ_CHECK(flow.channels == 2);
        for (int32_t i = 0; i < flow.elementCount; ++i)
            FUZZ_CHECK(flow.data[i] >= -200.0 && flow.data[i] <= 200.0);
    }
    return 0;
}
