#pragma once

#include <cstdint>
#include <istream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace tolm_internal {

// Rotation convention of the head pose landmarks mode: for the angles (a, b,
// c) in radians, R = Rx(a) * Ry(b) * Rz(c), the right-handed elementary
// rotations about x, y and z. With sX = sin X and cX = cos X (single
// precision), the rows of R are
//   (cb*cc,             -cb*sc,             sb)
//   (ca*sc + sa*sb*cc,   ca*cc - sa*sb*sc,  -sa*cb)
//   (sa*sc - ca*sb*cc,   ca*sb*sc + sa*cc,   ca*cb)
cv::Matx33f euler2RotationMatrix(const cv::Vec3f& angles);

// One matrix record of the model file, little-endian: rows, cols and type
// (int32 each), then rows x cols elements of 4 bytes, row-major. The type is
// an OpenCV type code; the matrix is made with its low 12 bits.
//
// The record comes from outside, so false (and `out` untouched) when: the
// stream ends before the record does, rows or cols is below 1, the type is
// negative or its element is not 4 bytes wide, or the data would exceed
// kMaxMatrixBytes. Nothing is allocated before the data has been read, so a
// record cannot make the reader allocate more than the stream holds.
bool readMatBinary(std::istream& stream, cv::Mat& out);

// As above, and false unless rows, cols and the type code equal `required`;
// those are checked before any data is read.
struct MatRecordShape {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t type = 0;
};
bool readMatBinary(std::istream& stream, cv::Mat& out, const MatRecordShape& required);

// Largest matrix a record may hold (256 MiB).
constexpr uint64_t kMaxMatrixBytes = uint64_t(1) << 28;

// A 3-D point distribution model of N points and M shape modes. Every 3N-row
// column holds all x (rows 0..N-1), then all y, then all z.
//
// Local parameters are an M x 1 column of mode coefficients; global
// parameters are (scale s, angles a, b, c in radians, translation tx, ty).
class PDM {
public:
    cv::Mat_<float> mean_shape;    // 3N x 1
    cv::Mat_<float> basis;         // 3N x M, one column per mode
    cv::Mat_<float> eigen_values;  // M x 1, the variance of each mode

    // Scaled orthographic projection of all N points of the shape
    // mean_shape + basis * local: out (made 2N x 1 if it is not) holds
    //   out[i]     = s * (R row 0 . P_i) + tx
    //   out[i + N] = s * (R row 1 . P_i) + ty
    // with R the rotation of the global angles.
    void computeShape2DAll(cv::Mat_<float>& out, const cv::Mat_<float>& local,
                           const cv::Vec<float, 6>& global) const;
};

// The head pose model: a PDM whose first G points are the candidates of 17
// contour lines, one per jaw landmark 0-16, and whose points G..G+50 are the
// fixed counterparts of landmarks 17-67 (N = G + 51, M = 88).
//
// Loaded once, then read-only: every const operation may run on any number
// of threads at once. The matrices they write belong to the caller. Moving a
// model moves every member and leaves the source empty.
class linePDM : public PDM {
public:
    static constexpr int kLandmarks = 68;
    static constexpr int kLines = 17;
    static constexpr int kFixedLandmarks = 51;
    static constexpr int kModes = 88;
    // Upper bound of G, the number of contour candidates a file may declare.
    static constexpr int kMaxContourCandidates = 1 << 16;

    linePDM() = default;
    linePDM(linePDM&& other) noexcept;
    linePDM& operator=(linePDM&& other) noexcept;
    linePDM(const linePDM&) = delete;
    linePDM& operator=(const linePDM&) = delete;

    // Loads dataDirectory + "/pdmcfg.bin". A file that cannot be opened logs
    // "[HeadPoseEstimator] failed to load configuration from <dataDirectory>."
    // at error level; every failure returns false and leaves the model as it
    // was.
    bool loadLinePdm(const std::string& dataDirectory);
    // The same from a stream positioned at the start of the file's bytes
    // (nothing is logged). The file is refused unless it has exactly 17 lines,
    // every line at least one candidate and G at most kMaxContourCandidates,
    // the three matrices are float (type 5) and exactly 3N x 1, 3N x 88 and
    // 88 x 1, every eigenvalue is finite and positive, and no field is cut
    // short; also when memory for it runs out. Bytes after the eigenvalues
    // are ignored.
    bool loadLinePdm(std::istream& stream);

    // The contour lines of `sizes`: line k holds the next sizes[k] point
    // indices, starting at 0; a size of 0 or below holds no index and does
    // not advance the start.
    static std::vector<std::vector<int32_t>> contourLines(const std::vector<int32_t>& sizes);

    // Builds `mats` from the fixed 68-point basis (jaw rows zero). With W the
    // diagonal of pt_weights and Phi_x, Phi_y, Phi_z the x, y, z blocks of
    // the basis at the 68 landmarks, A1..A3 = [W Phi_x; 0], [W Phi_y; 0],
    // [W Phi_z; 0] and A4..A6 = [0; W Phi_x], [0; W Phi_y], [0; W Phi_z]
    // (136 x M). mats, in order:
    //   0-5    A1 .. A6
    //   6-8    A1'A1, A2'A2, A3'A3
    //   9-11   A1'A2 + A2'A1, A2'A3 + A3'A2, A1'A3 + A3'A1
    //   12-14  A4'A4, A5'A5, A6'A6
    //   15-17  A4'A5 + A5'A4, A5'A6 + A6'A5, A4'A6 + A6'A4
    void precompute();

    // shape68 := 204 x 1 and basis68 := 204 x M zeros (rows 0-67 x, 68-135
    // y, 136-203 z of the 68 landmarks), then the rows of landmarks 17-67
    // taken from model points G..G+50. The jaw rows stay zero.
    void initialize(cv::Mat_<float>& shape68, cv::Mat_<float>& basis68) const;
    // Chooses the jaw points for the pose: with all points projected,
    // landmark k takes the point of line k with the smallest projected x for
    // k 0-8 and the largest for k 9-16 (the earlier point wins a tie) and its
    // rows of shape68 and basis68 are filled from it; the other rows are left
    // as they are. A line none of whose projections beats +-FLT_MAX (all not
    // a number) leaves its landmark's rows unchanged. shape68 and basis68 must
    // come from initialize.
    void recompute(const cv::Mat_<float>& local, const cv::Vec<float, 6>& global,
                   cv::Mat_<float>& shape68, cv::Mat_<float>& basis68) const;

    // 68 weights: 1 for every landmark but the eyes 36-47, which weigh
    // sqrt(10) in single precision.
    const std::vector<float>& get_pt_weights() const { return pt_weights; }
    const std::vector<cv::Mat_<float>>& get_mats() const { return mats; }
    const std::vector<std::vector<int32_t>>& get_lines() const { return lines; }
    // G: model points 0..G-1 are contour candidates.
    int contourCandidates() const { return mean_shape.rows / 3 - kFixedLandmarks; }

private:
    bool read(std::istream& stream);
    void clear();

    std::vector<std::vector<int32_t>> lines;
    std::vector<cv::Mat_<float>> mats;
    std::vector<float> pt_weights;
};

}  // namespace tolm_internal
