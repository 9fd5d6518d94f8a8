#include <sample_face/FaceLayout68.h>
#include <sample_face/SamplePdm.h>

#include <cmath>
#include <cstring>

namespace sample_face {
namespace {

void putWord(std::string& out, uint32_t bits) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xffu));
}
void putInt(std::string& out, int32_t value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    putWord(out, bits);
}
void putRecord(std::string& out, const MatrixRecord& record) {
    putInt(out, record.rows);
    putInt(out, record.cols);
    putInt(out, record.type);
    for (float f : record.data) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        putWord(out, bits);
    }
}

// Deterministic values in [-1, 1).
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 97u) {}
    double next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / static_cast<double>(1u << 23) - 1.0;
    }

private:
    uint32_t state_;
};

// Inner points 17-67: depth towards the viewer is negative.
float innerDepth(int landmark) {
    if (landmark <= 26) return -12.f;                               // brows
    if (landmark <= 30) return -10.f - 3.f * float(landmark - 27);  // bridge to tip
    if (landmark <= 35) return landmark == 33 ? -14.f : -11.f;      // nostrils
    if (landmark <= 47) return -8.f;                                // eyes
    return landmark <= 59 ? -12.f : -11.f;                          // mouth
}

}  // namespace

std::string encode(const PdmFile& file) {
    std::string out;
    putWord(out, file.lineCount);
    for (int32_t size : file.lineSizes) putInt(out, size);
    putRecord(out, file.meanShape);
    putRecord(out, file.basis);
    putRecord(out, file.eigenValues);
    return out;
}

PdmFile samplePdm(uint32_t seed) {
    constexpr int kLines = 17;
    constexpr int kCandidates = 3;
    constexpr int kContour = kLines * kCandidates;
    constexpr int kPoints = kContour + 51;
    constexpr double kPi = 3.14159265358979323846;
    const std::array<float, 136> layout = faceLayout68();
    std::vector<double> x(kPoints), y(kPoints), z(kPoints);

    // The jaw lies on an elliptic cylinder around the vertical axis (half
    // width 45, half depth 40, axis 25 behind the face plane). Candidate 0 of
    // a line is the layout's own jaw point; the others step 6 degrees towards
    // the chin, so that a frontal view picks candidate 0 and a turned head
    // picks another.
    const double halfWidth = 45.0, halfDepth = 40.0, axisDepth = 25.0;
    const double step = 6.0 * kPi / 180.0;
    for (int k = 0; k < kLines; ++k) {
        const double px = (layout[k] - 0.5) * 100.0;
        const double phi = std::asin(px / halfWidth);
        const double towardsChin = k <= 8 ? step : -step;
        for (int c = 0; c < kCandidates; ++c) {
            const double a = phi + towardsChin * c;
            const int p = k * kCandidates + c;
            x[p] = halfWidth * std::sin(a);
            y[p] = (layout[68 + k] - 0.5) * 100.0;
            z[p] = axisDepth - halfDepth * std::cos(a);
        }
    }
    for (int e = 17; e < 68; ++e) {
        const int p = kContour + e - 17;
        x[p] = (layout[e] - 0.5) * 100.0;
        y[p] = (layout[68 + e] - 0.5) * 100.0;
        z[p] = innerDepth(e);
    }

    PdmFile file;
    file.lineCount = kLines;
    file.lineSizes.assign(kLines, kCandidates);
    file.meanShape = {3 * kPoints, 1, 5, {}};
    for (const std::vector<double>* axis : {&x, &y, &z})
        for (double v : *axis) file.meanShape.data.push_back(static_cast<float>(v));

    // Orthonormal modes: seeded columns made orthonormal by modified
    // Gram-Schmidt in double precision.
    const int rows = 3 * kPoints;
    Random random(seed);
    std::vector<std::vector<double>> modes;
    while (static_cast<int>(modes.size()) < kSampleModes) {
        std::vector<double> v(rows);
        for (double& f : v) f = random.next();
        for (const auto& m : modes) {
            double dot = 0;
            for (int r = 0; r < rows; ++r) dot += v[r] * m[r];
            for (int r = 0; r < rows; ++r) v[r] -= dot * m[r];
        }
        double norm = 0;
        for (double f : v) norm += f * f;
        norm = std::sqrt(norm);
        if (norm < 1e-6) continue;  // dependent draw: take another
        for (double& f : v) f /= norm;
        modes.push_back(std::move(v));
    }
    file.basis = {rows, kSampleModes, 5, {}};
    for (int r = 0; r < rows; ++r)
        for (const auto& m : modes) file.basis.data.push_back(static_cast<float>(m[r]));
    file.eigenValues = {kSampleModes, 1, 5, {}};
    for (int m = 0; m < kSampleModes; ++m)
        file.eigenValues.data.push_back(
            static_cast<float>(40.0 * std::pow(0.93, m) * (1.0 + 0.1 * random.next())));
    return file;
}

}  // namespace sample_face
