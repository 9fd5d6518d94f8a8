/*
 * Reads a 3D point model from a binary stream, projects it to 2D and reduces it to the 68
 * landmarks used for fitting. Loading checks sizes and values, then precomputes matrix products
 * that do not depend on the pose. Landmarks 17 to 67 are tied to fixed model points, while each of
 * the first 17, the jaw, has a list of candidate points and takes one according to the current
 * pose. So initialize() must fill the 68-landmark matrices before recompute() updates their jaw
 * rows.
 */
#include "Estimator/HeadPose/PDM.h"

#include <tolm/Log.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

namespace tolm_internal {
namespace {

constexpr int kFloatType = CV_32FC1;

// Assembles the word from its bytes, lowest first, so the result is the same on any host: bytes
// 17, 0, 0, 0 give 17. `bits` is left alone on a short read.
bool readWord(std::istream& stream, uint32_t& bits) {
    unsigned char bytes[4];
    if (!stream.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) return false;
    bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
    return true;
}

// The bits are copied, not converted, so negative values keep their two's complement form.
bool readInt32(std::istream& stream, int32_t& value) {
    uint32_t bits;
    if (!readWord(stream, bits)) return false;
    std::memcpy(&value, &bits, sizeof(value));
    return true;
}

// Reads `count` bytes in bounded chunks, so that memory grows only with the
// bytes the stream really holds.
bool readBytes(std::istream& stream, uint64_t count, std::vector<unsigned char>& bytes) {
    constexpr uint64_t kChunk = uint64_t(1) << 20;
    bytes.clear();
    while (bytes.size() < count) {
        const size_t done = bytes.size();
        // The last chunk is cut to what remains: 2.5 MiB is read as 1, 1 and 0.5 MiB. A short
        // stream stops the loop at the first chunk it cannot fill.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChunk, count - done));
        bytes.resize(done + chunk);
        if (!stream.read(reinterpret_cast<char*>(bytes.data() + done),
                         static_cast<std::streamsize>(chunk)))
            return false;
    }
    return true;
}

// A record is rows, columns and an OpenCV type code, followed by the elements. The header is
// checked before any data is read, and `out` is assigned only once the whole record has been read.
bool readRecord(std::istream& stream, cv::Mat& out, const MatRecordShape* required) {
    int32_t rows = 0, cols = 0, type = 0;
    if (!readInt32(stream, rows) || !readInt32(stream, cols) || !readInt32(stream, type))
        return false;
    if (rows < 1 || cols < 1 || type < 0) return false;
    if (required && (rows != required->rows || cols != required->cols || type != required->type))
        return false;
    const int matType = type & CV_MAT_TYPE_MASK;
    // The data holds 4 bytes per element: a type of another width cannot be
    // filled from it.
    if (CV_ELEM_SIZE(matType) != 4) return false;
    // Both factors are below 2^31, so the element count fits 64 bits.
    const uint64_t elements = uint64_t(rows) * uint64_t(cols);
    // Compared as an element count, so the multiplication by 4 comes after the bound.
    if (elements > kMaxMatrixBytes / 4u) return false;
    const uint64_t bytes = elements * 4u;
    std::vector<unsigned char> data;
    if (!readBytes(stream, bytes, data)) return false;
    cv::Mat m(rows, cols, matType);
    const int depth = CV_MAT_DEPTH(matType);
    // Elements are 4 bytes wide at this point, so a 32-bit depth means one channel and a step of 4
    // is one number. A freshly allocated matrix is continuous, which lets a single running index
    // cover the rows.
    if (depth == CV_32F || depth == CV_32S) {
        // 32-bit numbers: little-endian in the file, native in memory.
        auto* words = reinterpret_cast<unsigned char*>(m.data);
        for (size_t i = 0; i < data.size(); i += 4) {
            const uint32_t bits = uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 |
                                  uint32_t{data[i + 2]} << 16 | uint32_t{data[i + 3]} << 24;
            std::memcpy(words + i, &bits, 4);
        }
    } else {
        // Narrower depths, such as four 8-bit channels, are copied byte for byte.
        std::memcpy(m.data, data.data(), data.size());
    }
    out = m;
    return true;
}

// Row `row` of `dst` := weight * row `row` of `src`.
void copyWeightedRow(const cv::Mat_<float>& src, int srcRow, float weight, cv::Mat_<float>& dst,
                     int dstRow) {
    const float* s = src[srcRow];
    float* d = dst[dstRow];
    for (int c = 0; c < src.cols; ++c) d[c] = weight * s[c];
}

// Rows e, e+68, e+136 of shape68 and basis68 from model point p.
void copyPoint(const PDM& model, int p, int e, cv::Mat_<float>& shape68, cv::Mat_<float>& basis68) {
    // The model stores all x rows, then all y, then all z. With n points, point p is found at rows
    // p, p + n and p + 2n.
    const int n = model.mean_shape.rows / 3;
    for (int axis = 0; axis < 3; ++axis) {
        shape68(e + axis * linePDM::kLandmarks) = model.mean_shape(p + axis * n);
        copyWeightedRow(model.basis, p + axis * n, 1.f, basis68, e + axis * linePDM::kLandmarks);
    }
}

}  // namespace

// The product Rx(a) * Ry(b) * Rz(c), with angles in radians. Rz acts on a point first, and zero
// angles give the identity.
cv::Matx33f euler2RotationMatrix(const cv::Vec3f& angles) {
    const float sa = std::sin(angles[0]), ca = std::cos(angles[0]);
    const float sb = std::sin(angles[1]), cb = std::cos(angles[1]);
    const float sc = std::sin(angles[2]), cc = std::cos(angles[2]);
    return cv::Matx33f(cb * cc, -cb * sc, sb,                                     //
                       ca * sc + sa * sb * cc, ca * cc - sa * sb * sc, -sa * cb,  //
                       sa * sc - ca * sb * cc, ca * sb * sc + sa * cc, ca * cb);
}

bool readMatBinary(std::istream& stream, cv::Mat& out) { return readRecord(stream, out, nullptr); }

bool readMatBinary(std::istream& stream, cv::Mat& out, const MatRecordShape& required) {
    return readRecord(stream, out, &required);
}

// Scaled orthographic projection: the shape is the mean plus the basis weighted by `local`,
// rotated, scaled and shifted. Depth influences the result through the rotation only, so the third
// matrix row is not used. `out` holds n x values followed by n y values.
void PDM::computeShape2DAll(cv::Mat_<float>& out, const cv::Mat_<float>& local,
                            const cv::Vec<float, 6>& global) const {
    const int n = mean_shape.rows / 3;
    const cv::Mat_<float> shape3D = mean_shape + basis * local;
    const cv::Matx33f r = euler2RotationMatrix(cv::Vec3f(global[1], global[2], global[3]));
    if (out.rows != 2 * n || out.cols != 1) out.create(2 * n, 1);
    const float s = global[0], tx = global[4], ty = global[5];
    for (int i = 0; i < n; ++i) {
        const float x = shape3D(i), y = shape3D(i + n), z = shape3D(i + 2 * n);
        out(i) = s * (r(0, 0) * x + r(0, 1) * y + r(0, 2) * z) + tx;
        out(i + n) = s * (r(1, 0) * x + r(1, 1) * y + r(1, 2) * z) + ty;
    }
}

// The members start out empty and the move assignment does the rest.
linePDM::linePDM(linePDM&& other) noexcept { *this = std::move(other); }

linePDM& linePDM::operator=(linePDM&& other) noexcept {
    if (this != &other) {
        mean_shape = std::move(other.mean_shape);
        basis = std::move(other.basis);
        eigen_values = std::move(other.eigen_values);
        lines = std::move(other.lines);
        mats = std::move(other.mats);
        pt_weights = std::move(other.pt_weights);
        // A moved-from vector or matrix is not relied on to be empty; clearing makes the source an
        // empty model.
        other.clear();
    }
    return *this;
}

void linePDM::clear() {
    mean_shape.release();
    basis.release();
    eigen_values.release();
    lines.clear();
    mats.clear();
    pt_weights.clear();
}

// Numbers the candidates consecutively across the lines: sizes {3, 2} give {0, 1, 2} and {3, 4}. A
// size of zero or less gives an empty line and does not advance the numbering.
std::vector<std::vector<int32_t>> linePDM::contourLines(const std::vector<int32_t>& sizes) {
    std::vector<std::vector<int32_t>> result;
    result.reserve(sizes.size());
    int32_t start = 0;
    for (int32_t size : sizes) {
        std::vector<int32_t> line;
        for (int32_t i = 0; i < size; ++i) line.push_back(start + i);
        if (size > 0) start += size;
        result.push_back(std::move(line));
    }
    return result;
}

bool linePDM::loadLinePdm(const std::string& dataDirectory) {
    std::ifstream stream(dataDirectory + "/pdmcfg.bin", std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
        tolm::log::error("[HeadPoseEstimator] failed to load configuration from %s.",
                         dataDirectory.c_str());
        return false;
    }
    return loadLinePdm(stream);
}

bool linePDM::loadLinePdm(std::istream& stream) {
    // A model that does not fit in memory is refused like any other.
    try {
        return read(stream);
    } catch (const std::exception&) {
        return false;
    }
}

// Reads the line count, the line sizes, then the mean, basis and eigenvalue records, in that
// order.
bool linePDM::read(std::istream& stream) {
    uint32_t lineCount = 0;
    if (!readWord(stream, lineCount) || lineCount != kLines) return false;
    std::vector<int32_t> sizes(kLines);
    int64_t candidates = 0;
    for (int32_t& size : sizes) {
        // Every jaw landmark needs a candidate; the sum is bounded before any
        // index is made from it.
        if (!readInt32(stream, size) || size < 1) return false;
        // Summed in 64 bits and tested after each addition, so the narrowing to 32 bits below
        // works on a bounded number.
        candidates += size;
        if (candidates > kMaxContourCandidates) return false;
    }
    // Three coordinate rows for each candidate and each fixed landmark; the mean and the basis
    // must both have this height.
    const int32_t rows = 3 * (static_cast<int32_t>(candidates) + kFixedLandmarks);

    // Built aside and moved into *this at the very end, so a refused stream leaves the current
    // model unchanged.
    linePDM model;
    model.lines = contourLines(sizes);
    cv::Mat mean, basis, eigenValues;
    if (!readMatBinary(stream, mean, {rows, 1, kFloatType}) ||
        !readMatBinary(stream, basis, {rows, kModes, kFloatType}) ||
        !readMatBinary(stream, eigenValues, {kModes, 1, kFloatType}))
        return false;
    model.mean_shape = mean;
    model.basis = basis;
    model.eigen_values = eigenValues;
    // The local fit regularises by reg / eigenvalue.
    for (int m = 0; m < kModes; ++m) {
        const float v = model.eigen_values(m);
        if (!std::isfinite(v) || v <= 0.f) return false;
    }
    model.pt_weights.assign(kLandmarks, 1.f);
    // The weights multiply rows, and the products square them, so landmarks 36 to 47 count ten
    // times as much as the others.
    for (int e = 36; e <= 47; ++e) model.pt_weights[e] = static_cast<float>(std::sqrt(10.0));
    // Has to follow the basis and the weights, as it reads both.
    model.precompute();
    *this = std::move(model);
    return true;
}

// Builds 18 matrices: six weighted basis blocks at indices 0 to 5, then six products for each
// image axis at 6 to 11 and 12 to 17. Code that reads mats depends on this order.
void linePDM::precompute() {
    cv::Mat_<float> shape68, basis68;
    // Only the fixed landmarks are filled here and the jaw rows stay zero, so the products leave
    // out the jaw, whose points change with the pose.
    initialize(shape68, basis68);
    const int m = basis68.cols;
    std::vector<cv::Mat_<float>> a(6);
    for (int k = 0; k < 6; ++k) {
        // Each block is full height with one half left at zero. For k = 4, axis is 1 and half is
        // 1, so the y rows of the basis land in rows 68 to 135.
        a[k] = cv::Mat_<float>::zeros(2 * kLandmarks, m);
        const int axis = k % 3;  // x, y, z block of basis68
        const int half = k / 3;  // rows 0-67 or 68-135
        for (int e = 0; e < kLandmarks; ++e)
            copyWeightedRow(basis68, e + axis * kLandmarks, pt_weights[e], a[k],
                            e + half * kLandmarks);
    }
    auto gram = [&](int i, int j) -> cv::Mat_<float> { return a[i].t() * a[j]; };
    // For a mix M = u*A1 + v*A2 + w*A3, M'M equals u*u, v*v and w*w times the three plain products
    // plus u*v, v*w and u*w times the paired ones. The two cross terms share a factor, so their
    // sum is enough.
    auto pair = [&](int i, int j) -> cv::Mat_<float> { return gram(i, j) + gram(j, i); };
    mats.clear();
    for (int k = 0; k < 6; ++k) mats.push_back(a[k]);
    // Blocks from different halves have no nonzero row in common, so their products vanish and
    // need no entry.
    for (int h = 0; h < 2; ++h) {
        const int o = 3 * h;  // A1..A3, then A4..A6
        mats.push_back(gram(o, o));
        mats.push_back(gram(o + 1, o + 1));
        mats.push_back(gram(o + 2, o + 2));
        mats.push_back(pair(o, o + 1));
        mats.push_back(pair(o + 1, o + 2));
        mats.push_back(pair(o, o + 2));
    }
}

void linePDM::initialize(cv::Mat_<float>& shape68, cv::Mat_<float>& basis68) const {
    shape68 = cv::Mat_<float>::zeros(3 * kLandmarks, 1);
    basis68 = cv::Mat_<float>::zeros(3 * kLandmarks, basis.cols);
    const int g = contourCandidates();
    // The fixed points follow the jaw candidates in the model: landmark 17 takes point g and
    // landmark 67 takes point g + 50.
    for (int e = 17; e < kLandmarks; ++e) copyPoint(*this, g + e - 17, e, shape68, basis68);
}

// Chooses the outermost candidate for each jaw landmark under the given pose. The output matrices
// must already have the size that initialize() gives them, because rows are overwritten in place
// and nothing is allocated.
void linePDM::recompute(const cv::Mat_<float>& local, const cv::Vec<float, 6>& global,
                        cv::Mat_<float>& shape68, cv::Mat_<float>& basis68) const {
    cv::Mat_<float> projected;
    computeShape2DAll(projected, local, global);
    for (int k = 0; k < kLines; ++k) {
        // Landmarks 0 to 8 take the smallest projected x and the later ones the largest.
        // Candidates at x = 12, 9, 9 give the second for landmark 3 and the first for landmark 12.
        const bool smallest = k <= 8;
        float best = smallest ? FLT_MAX : -FLT_MAX;
        int32_t chosen = -1;
        for (int32_t q : lines[k]) {
            const float x = projected(q);
            // Strict comparison keeps the earlier candidate on a tie, and a NaN is never chosen.
            if (smallest ? x < best : x > best) {
                best = x;
                chosen = q;
            }
        }
        // With no usable candidate the landmark keeps the rows it had before.
        if (chosen >= 0) copyPoint(*this, chosen, k, shape68, basis68);
    }
}

}  // namespace tolm_internal
