/*
 * Computes a fixed face from straight lines, a sine arc and four ellipses. The groups write
 * through two pointers into one array, x in the first half and y in the second, and together fill
 * indices 0 to 67 once each.
 */
#include <sample_face/FaceLayout68.h>

#include <cmath>

namespace sample_face {

std::array<float, 136> faceLayout68() {
    std::array<float, 136> layout{};
    float* x = layout.data();
    float* y = layout.data() + 68;
    const float pi = 3.14159265f;
    // Starts at the leftmost point and, as y grows downward, passes over the top first: the first
    // eye begins at x 0.27.
    auto ring = [&](int first, int count, float cx, float cy, float rx, float ry) {
        for (int i = 0; i < count; ++i) {
            const float a = pi + 2.f * pi * static_cast<float>(i) / static_cast<float>(count);
            x[first + i] = cx + rx * std::cos(a);
            y[first + i] = cy + ry * std::sin(a);
        }
    };
    for (int i = 0; i <= 16; ++i) {  // jaw
        x[i] = 0.1f + 0.8f * static_cast<float>(i) / 16.f;
        // Both ends lie at 0.45; the chin, i = 8, reaches 0.9.
        y[i] = 0.45f + 0.45f * std::sin(pi * static_cast<float>(i) / 16.f);
    }
    for (int i = 17; i <= 26; ++i) {  // brows
        x[i] = 0.2f + 0.6f * static_cast<float>(i - 17) / 9.f;
        y[i] = 0.3f;
    }
    for (int i = 27; i <= 30; ++i) {  // nose bridge
        x[i] = 0.5f;
        y[i] = 0.4f + 0.06f * static_cast<float>(i - 27);
    }
    for (int i = 31; i <= 35; ++i) {  // nostrils
        x[i] = 0.42f + 0.04f * static_cast<float>(i - 31);
        y[i] = 0.64f;
    }
    ring(36, 6, 0.33f, 0.42f, 0.06f, 0.025f);  // eyes
    ring(42, 6, 0.67f, 0.42f, 0.06f, 0.025f);
    ring(48, 12, 0.5f, 0.78f, 0.15f, 0.06f);  // mouth
    ring(60, 8, 0.5f, 0.78f, 0.1f, 0.03f);
    return layout;
}

}  // namespace sample_face
