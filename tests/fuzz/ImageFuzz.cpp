// Encoded images: loadFromMemory and its typed form agree (the typed form
// given the guessed type decodes the same picture, or refuses alike), and a
// decoded picture saved losslessly (PNG) loads back the same pixels.

#include <tolm/Image.h>

#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "support/MemoryArchive.h"

namespace {

bool samePixels(const tolm::Image& a, const tolm::Image& b) {
    return a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight() &&
           a.getFormat() == b.getFormat() && a.getDataSize() == b.getDataSize() &&
           std::memcmp(a.getData(), b.getData(), static_cast<size_t>(a.getDataSize())) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const auto length = static_cast<uint32_t>(size);
    tolm::Image image;
    const auto loaded = image.loadFromMemory(data, length);
    FUZZ_CHECK(loaded.isOk() == image.isValid());

    tolm::Image::Type type = tolm::Image::Unknown;
    if (tolm::Image::guessTypeFromMemory(data, length, type).isOk() &&
        type != tolm::Image::Unknown) {
        tolm::Image typed;
        const auto typedLoad = typed.loadFromMemoryOfType(data, length, type);
        FUZZ_CHECK(typedLoad.getError() == loaded.getError());
        if (loaded.isOk()) FUZZ_CHECK(samePixels(image, typed));
    }
    if (!loaded.isOk()) return 0;

    korvane_test::MemoryArchive png;
    if (image.saveToMemory(tolm::Image::PNG, &png).isOk()) {
        tolm::Image reloaded;
        FUZZ_CHECK(reloaded
                       .loadFromMemoryOfType(png.bytes().data(),
                                             static_cast<uint32_t>(png.bytes().size()),
                                             tolm::Image::PNG)
                       .isOk());
        FUZZ_CHECK(samePixels(image, reloaded));
    }
    return 0;
}
