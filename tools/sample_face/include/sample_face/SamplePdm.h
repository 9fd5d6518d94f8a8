#pragma once

// The head pose shape model file "pdmcfg.bin" as plain fields, its byte
// encoding, and the seeded sample model of the build's data directory.
//
// File layout (little-endian, no header, no padding): line count (uint32),
// that many line sizes (int32), then three matrix records (rows, cols, type as
// int32, then rows x cols 32-bit floats row-major): the mean shape (3N x 1),
// the basis (3N x modes) and the eigenvalues (modes x 1). Every 3N-row column
// holds all x, then all y, then all z of the N model points; the first G
// points are the candidates of the contour lines (G the sum of the positive
// line sizes), the following 51 the counterparts of landmarks 17-67.

#include <cstdint>
#include <string>
#include <vector>

namespace sample_face {

struct MatrixRecord {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t type = 5;         // single-channel 32-bit float
    std::vector<float> data;  // written as it stands, whatever rows and cols say
};

struct PdmFile {
    uint32_t lineCount = 0;  // written as it stands, whatever lineSizes holds
    std::vector<int32_t> lineSizes;
    MatrixRecord meanShape;
    MatrixRecord basis;
    MatrixRecord eigenValues;
};

constexpr int kSampleModes = 88;

// The bytes of the file, every field as it stands (fields that contradict
// each other are written too, so that tests can make hostile files).
std::string encode(const PdmFile& file);

// A well-formed model: 17 jaw lines of 3 candidates each on a rounded jaw,
// the 51 inner points of the sample face layout (faceLayout68) lifted to 3-D
// with a plausible depth profile (100 model units across the face crop, x to
// the image's right, y down, z away from the viewer), and kSampleModes
// orthonormal shape modes with positive, decreasing eigenvalues, all drawn
// from `seed`.
PdmFile samplePdm(uint32_t seed);

}  // namespace sample_face

namespace sample_face {

struct NamedBytes {
    std::string name;
    std::string bytes;
};

// Files that break the layout the head pose model requires, each an edit of
// samplePdm(1) that breaks one rule: line count not 17, an empty or negative
// jaw line, line sizes whose sum is out of range, a matrix type other than
// 5, matrices of the wrong size (or whose rows x cols overflows), an
// eigenvalue that is not finite and positive, and files cut short. Seeds for
// fuzzing and the refusal table of the model's tests.
std::vector<NamedBytes> hostilePdmFiles();

}  // namespace sample_face
