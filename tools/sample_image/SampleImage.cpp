// Writes the demo's bundled picture: a 640x480 binary PPM of a synthetic,
// face-like drawing (a lit background, an oval with eyes, brows and a mouth).
//   korvane_sample_image OUTPUT.ppm
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Rgb {
    uint8_t r, g, b;
};

// Scales each offset by its radius, so the edge (sum exactly 1) counts as inside; both radii must
// be non-zero.
bool insideEllipse(int x, int y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx;
    const double dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
}

// Shapes are painted back to front and later ones overwrite earlier ones, so the order of the
// tests matters. The gradient peaks at 129, 137 and 173 in the bottom right corner, so the
// narrowing casts lose nothing.
Rgb pixel(int x, int y) {
    // Background: a soft vertical gradient.
    Rgb c{static_cast<uint8_t>(70 + y / 8), static_cast<uint8_t>(90 + y / 10),
          static_cast<uint8_t>(120 + x / 12)};
    const double cx = 320, cy = 235;
    if (insideEllipse(x, y, cx, cy + 175, 150, 70)) c = {60, 70, 110};  // shoulders
    // The features are tested only in here, which clips them to the face oval.
    if (insideEllipse(x, y, cx, cy, 95, 125)) {
        // Skin with a little shading towards the edge.
        const double d = std::hypot((x - cx) / 95.0, (y - cy) / 125.0);
        // Inside the oval d is at most 1, so shade stays within 0..30 and the darkest skin is
        // (195, 155, 130).
        const int shade = static_cast<int>(30 * d);
        c = {static_cast<uint8_t>(225 - shade), static_cast<uint8_t>(185 - shade),
             static_cast<uint8_t>(160 - shade)};
        if (insideEllipse(x, y, cx - 35, cy - 30, 16, 8) ||
            insideEllipse(x, y, cx + 35, cy - 30, 16, 8))
            c = {245, 245, 245};  // eyes
        if (insideEllipse(x, y, cx - 35, cy - 30, 6, 6) ||
            insideEllipse(x, y, cx + 35, cy - 30, 6, 6))
            c = {40, 30, 25};  // pupils
        if (insideEllipse(x, y, cx - 35, cy - 52, 22, 4) ||
            insideEllipse(x, y, cx + 35, cy - 52, 22, 4))
            c = {90, 60, 40};                                             // brows
        if (insideEllipse(x, y, cx, cy + 5, 7, 22)) c = {205, 160, 140};  // nose
        if (insideEllipse(x, y, cx, cy + 55, 32, 9)) c = {170, 70, 70};   // mouth
    }
    // The cut at y < 155 keeps the hair above the brows, which start at y = 179.
    if (insideEllipse(x, y, cx, cy - 110, 100, 45) && y < cy - 80) c = {50, 35, 25};  // hair
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ppm\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(kWidth) * kHeight * 3);
    // Rows go top to bottom and pixels left to right, the order P6 expects.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = pixel(x, y);
            bytes.push_back(c.r);
            bytes.push_back(c.g);
            bytes.push_back(c.b);
        }
    // Binary mode stops platforms that translate newlines from altering bytes equal to 10.
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fprintf(out, "P6\n%d %d\n255\n", kWidth, kHeight) > 0 &&
                    std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first so that it runs even after a failed write; it can also report errors from
    // flushing buffered data.
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
