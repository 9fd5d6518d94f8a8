/*
 * Gives image tests three kinds of help: capturing log lines, making repeatable pixel data and
 * reading an image's bytes back. LogCapture swaps itself in as the library's print function on
 * construction, and its queries then search what was recorded. Its line store is static and
 * guarded by one mutex, so captures alive at the same time would share it.
 */
#pragma once

#include <tolm/Image.h>
#include <tolm/Log.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace image_test {

// Collects the library's log lines while alive; the previous print function
// comes back afterwards.
class LogCapture {
public:
    LogCapture()
        : previous_(tolm::log::getPrintFunction()), filter_(tolm::log::getSeverityFilter()) {
        // Emptied before record is installed, so lines left over from an earlier capture cannot
        // satisfy contains() in this one.
        lines().clear();
        tolm::log::setSeverityFilter(4);
        tolm::log::setPrintFunction(&record);
    }
    ~LogCapture() {
        tolm::log::setPrintFunction(previous_);
        tolm::log::setSeverityFilter(filter_);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines().size();
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex());
        std::string text;
        for (const std::string& line : lines()) text += line;
        return text;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    // Function-local statics need no definition outside the header and are built on first use.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    // Static because the print function is installed as a plain function pointer that carries no
    // object, which is also why the lines cannot be members.
    static void record(int, const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
    tolm::log::PrintFunction previous_;
    int filter_;
};

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> randomBytes(size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    // Draws int because uint8_t is not a permitted type for this distribution. The mapping is left
    // to the standard library, so a seed gives the same bytes within one library but maybe not
    // across two.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(byte(generator));
    return bytes;
}

// A host image of random pixels (both planes for the YUV formats).
inline tolm::Image randomImage(int width, int height, tolm::Format format, unsigned seed = 7) {
    const auto bytes = randomBytes(size_t(tolm::Image::getDataSize(width, height, format)), seed);
    return tolm::Image(width, height, format, static_cast<const void*>(bytes.data()));
}

// Copies the pixel data out; an image whose getData() is null gives an empty vector.
inline std::vector<uint8_t> bytesOf(const tolm::Image& image) {
    const auto* p = static_cast<const uint8_t*>(image.getData());
    return p ? std::vector<uint8_t>(p, p + image.getDataSize()) : std::vector<uint8_t>();
}

// Points into the image itself, with no range check on x or y. At 3 bytes per pixel, x = 2 is 6
// bytes into the row.
inline const uint8_t* pixel(const tolm::Image& image, int x, int y) {
    return static_cast<const uint8_t*>(image.getScanLine(y)) + x * image.getBytesPerPixel();
}

}  // namespace image_test
