/*
 * Builds broken model files in two ways. Field edits run on a fresh samplePdm(1) before encode,
 * which writes contradictory fields as they stand; cuts shorten the bytes of an unedited model.
 * Several edits of the line sizes also call resizePoints, so that the matrices still match the new
 * sum and the line sizes alone break the layout.
 */
#include <sample_face/SamplePdm.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

namespace sample_face {
namespace {

// OpenCV type codes.
constexpr int32_t kByte = 0;
constexpr int32_t kFloat = 5;
constexpr int32_t kDouble = 6;

// Shrinks or grows the model to `points` points (the last point of each
// axis repeated), so that the matrices agree with edited line sizes.
void resizePoints(PdmFile& f, int points) {
    auto resizeAxes = [&](MatrixRecord& m) {
        const int oldPoints = m.rows / 3;
        // Gathered apart, because m.data is still being read while the new rows are formed.
        std::vector<float> data;
        for (int axis = 0; axis < 3; ++axis)
            for (int p = 0; p < points; ++p)
                for (int c = 0; c < m.cols; ++c) {
                    // Rows are grouped by axis. Growing from 102 to 105 points, axis 1 and p = 103
                    // read row 102 + 101 = 203, the last y row.
                    const int src = axis * oldPoints + std::min(p, oldPoints - 1);
                    data.push_back(m.data[static_cast<size_t>(src) * m.cols + c]);
                }
        m.rows = 3 * points;
        m.data = data;
    };
    resizeAxes(f.meanShape);
    resizeAxes(f.basis);
}

}  // namespace

std::vector<NamedBytes> hostilePdmFiles() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Byte sizes used for the cuts: the line count and 17 sizes take 72, the mean record 12 for
    // its three integers plus 306 floats, 1236 in all.
    const size_t header = 4 + 17 * 4, meanRecord = 12 + 306 * 4;
    using Edit = std::function<void(PdmFile&)>;
    const struct {
        const char* name;
        Edit edit;
    } edits[] = {
        {"SixteenLines",
         [](PdmFile& f) {
             f.lineCount = 16;
             f.lineSizes.resize(16);
             // Sixteen lines of 3 candidates leave 48, followed by the 51 inner points.
             resizePoints(f, 48 + 51);
         }},
        {"EighteenLines",
         [](PdmFile& f) {
             f.lineCount = 18;
             f.lineSizes.push_back(3);
             resizePoints(f, 54 + 51);
         }},
        {"HugeLineCount", [](PdmFile& f) { f.lineCount = 0xffffffffu; }},
        {"EmptyJawLine",
         [](PdmFile& f) {
             f.lineSizes[5] = 0;
             resizePoints(f, 48 + 51);
         }},
        {"NegativeLineSize",
         [](PdmFile& f) {
             f.lineSizes[0] = -3;
             // Only positive sizes count towards the sum, so the other 16 lines give 48.
             resizePoints(f, 48 + 51);
         }},
        {"LineSizesOutOfRange", [](PdmFile& f) { f.lineSizes[16] = 1 << 20; }},
        {"LineSizesOverflow",
         [](PdmFile& f) { f.lineSizes.assign(17, std::numeric_limits<int32_t>::max()); }},
        {"MeanOfBytes", [](PdmFile& f) { f.meanShape.type = kByte; }},
        {"BasisOfDoubles", [](PdmFile& f) { f.basis.type = kDouble; }},
        {"EigenTypeHighBits", [](PdmFile& f) { f.eigenValues.type = kFloat + 4096; }},
        {"NegativeType", [](PdmFile& f) { f.meanShape.type = -1; }},
        {"MeanRowsShort",
         [](PdmFile& f) {
             f.meanShape.rows -= 3;
             // The data shrinks with the rows, so the record agrees with itself and is just one
             // point short.
             f.meanShape.data.resize(303);
         }},
        {"MeanTwoColumns",
         [](PdmFile& f) {
             // 153 x 2 is still 306 values, so the record keeps its length and only the shape is
             // wrong.
             f.meanShape.rows = 153;
             f.meanShape.cols = 2;
         }},
        {"MeanNoRows", [](PdmFile& f) { f.meanShape.rows = 0; }},
        {"MeanSizeOverflow",
         [](PdmFile& f) {
             f.meanShape.rows = std::numeric_limits<int32_t>::max();
             f.meanShape.cols = std::numeric_limits<int32_t>::max();
         }},
        {"Basis87Modes",
         [](PdmFile& f) {
             f.basis.cols = 87;
             // Keeps the data as long as rows x cols says, so the eigenvalue record still starts
             // where a reader looks for it.
             f.basis.data.resize(306 * 87);
         }},
        {"Eigen89",
         [](PdmFile& f) {
             f.eigenValues.rows = 89;
             f.eigenValues.data.push_back(1.f);
         }},
        {"EigenZero", [](PdmFile& f) { f.eigenValues.data[40] = 0.f; }},
        {"EigenNegative", [](PdmFile& f) { f.eigenValues.data[87] = -1.f; }},
        {"EigenNaN", [nan](PdmFile& f) { f.eigenValues.data[0] = nan; }},
        {"EigenInfinite", [inf](PdmFile& f) { f.eigenValues.data[3] = inf; }},
    };
    std::vector<NamedBytes> files;
    for (const auto& e : edits) {
        PdmFile f = samplePdm(1);
        e.edit(f);
        files.push_back({e.name, encode(f)});
    }
    const std::string whole = encode(samplePdm(1));
    // Each cut ends inside a different part: 40 bytes hold the count and 9 of 17 sizes, header + 6
    // stops halfway through cols, and the basis cut keeps 250 of its floats.
    const struct {
        const char* name;
        size_t keep;
    } cuts[] = {
        {"EmptyFile", 0},
        {"CutInLineSizes", 40},
        {"CutInMeanHeader", header + 6},
        {"CutInBasisData", header + meanRecord + 12 + 1000},
        {"LastByteMissing", whole.size() - 1},
    };
    for (const auto& c : cuts) files.push_back({c.name, whole.substr(0, c.keep)});
    return files;
}

}  // namespace sample_face
