// The raw dumps of images and matrices: a file that loads saves back to a
// file that loads the same picture; a loaded matrix saves back to the bytes
// read.

#include <opencv2/core.hpp>

#include <cstring>

#include "Image/ImageCv.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const korvane_fuzz::ScratchFile input("input.raw"), output("output.raw");
    const char* path = input.write(data, size);

    tolm::Image image = tolm_internal::loadRawImage(path);
    if (image.isValid()) {
        FUZZ_CHECK(tolm_internal::saveRawImage(output.path(), image));
        const tolm::Image reloaded = tolm_internal::loadRawImage(output.path());
        FUZZ_CHECK(reloaded.isValid());
        FUZZ_CHECK(reloaded.getWidth() == image.getWidth());
        FUZZ_CHECK(reloaded.getHeight() == image.getHeight());
        FUZZ_CHECK(reloaded.getFormat() == image.getFormat());
        FUZZ_CHECK(reloaded.getDataSize() == image.getDataSize());
        FUZZ_CHECK(std::memcmp(reloaded.getData(), image.getData(),
                               static_cast<size_t>(image.getDataSize())) == 0);
    }

    cv::Mat matrix = tolm_internal::loadRawMat(path);
    if (!matrix.empty()) {
        FUZZ_CHECK(tolm_internal::saveRawMat(output.path(), matrix));
        const std::vector<uint8_t> written = output.read();
        FUZZ_CHECK(written.size() == 16 + matrix.total() * matrix.elemSize());
        FUZZ_CHECK(written.size() <= size);
        FUZZ_CHECK(std::memcmp(written.data(), data, written.size()) == 0);
    }
    return 0;
}
