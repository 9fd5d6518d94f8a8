/*
 * Tests the shape model behind the landmark fit, from the bytes of its file to the geometry
 * computed from it. A loaded model has 102 points, and initialize and recompute reduce them to 68
 * landmarks: the inner ones are fixed, while each jaw landmark is chosen from three candidates to
 * suit the pose. Expected values are rebuilt here by a plainer route, such as double precision or
 * direct products, and compared with the model's own. The last tests cover single matrix records,
 * a missing file and damaged files, where a failed load must leave the model empty.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"
#include "Estimator/HeadPose/PDM.h"
#include "Estimator/HeadPose/PdmFixtures.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using headpose_test::load;
using headpose_test::pose;
using headpose_test::sampleFile;
using headpose_test::zeroLocal;
using sample_face::PdmFile;
using tolm_internal::linePDM;

// Vectors of points are stored as an x block, a y block and a z block. The 68 landmarks therefore
// take 204 rows and the model's 102 points take 306, and a coordinate is found at point + axis *
// block length.
constexpr int kN = 68;

// Writes each word with its low byte first, whatever the byte order of the machine: 65536 becomes
// 00 00 01 00. Copying the bits keeps negative numbers and float patterns intact, so 0x3f800000
// can stand for 1.0.
std::string bytesOf(std::initializer_list<int32_t> words) {
    std::string out;
    for (int32_t w : words) {
        uint32_t bits;
        std::memcpy(&bits, &w, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    }
    return out;
}

TEST(HeadPoseModel, SampleLayoutHasInnerLandmarksAfterTheContour) {
    const linePDM model = load(sampleFile());
    EXPECT_EQ(model.contourCandidates(), 51);
    ASSERT_EQ(model.get_lines().size(), 17u);
    for (int k = 0; k < 17; ++k)
        EXPECT_EQ(model.get_lines()[k], (std::vector<int32_t>{3 * k, 3 * k + 1, 3 * k + 2}));

    cv::Mat_<float> shape68, basis68;
    // Before a pose is known the 17 jaw landmarks have no chosen candidate, so their rows are
    // zero. The inner landmarks are already copied from the full model.
    model.initialize(shape68, basis68);
    ASSERT_EQ(shape68.rows, 204);
    ASSERT_EQ(basis68.rows, 204);
    ASSERT_EQ(basis68.cols, 88);
    const int n = 102;
    for (int axis = 0; axis < 3; ++axis) {
        for (int e = 0; e < 17; ++e) {
            EXPECT_EQ(shape68(e + axis * kN), 0.f);
            EXPECT_EQ(cv::countNonZero(basis68.row(e + axis * kN)), 0);
        }
        for (int e = 17; e < kN; ++e) {
            // Skips the 51 candidates: landmark 17 is model point 51 and landmark 67 is point 101.
            const int p = 51 + e - 17;
            EXPECT_EQ(shape68(e + axis * kN), model.mean_shape(p + axis * n));
            EXPECT_EQ(
                cv::norm(basis68.row(e + axis * kN), model.basis.row(p + axis * n), cv::NORM_INF),
                0.0);
        }
    }
}

// The model the build writes into the sample data directory.
TEST(HeadPoseModel, SampleDataModelIsWellFormed) {
    linePDM model;
    ASSERT_TRUE(model.loadLinePdm(std::string(KORVANE_SAMPLE_DATA_DIR)));
    std::ifstream file(std::string(KORVANE_SAMPLE_DATA_DIR) + "/pdmcfg.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    // The file on disk must match the fixture byte for byte, so tests that use either one work on
    // the same model.
    EXPECT_EQ(bytes, sample_face::encode(sampleFile()));
    // The columns of the basis are orthonormal, so the product with its own transpose must be the
    // 88x88 identity.
    const cv::Mat_<float> gram = model.basis.t() * model.basis;
    EXPECT_LE(cv::norm(gram, cv::Mat_<float>::eye(88, 88), cv::NORM_INF), 1e-5);
    for (int m = 0; m < 88; ++m) EXPECT_GT(model.eigen_values(m), 0.f) << m;
}

TEST(HeadPoseModel, LineSizesOfZeroOrBelowHoldNoPointAndNoOffset) {
    // The first line takes points 0 and 1. The sizes 0 and -3 each keep an empty entry, so later
    // lines keep their index, but use up no point: the next line starts at 2 and the last one
    // holds 3 to 5.
    const std::vector<std::vector<int32_t>> expected = {{0, 1}, {}, {}, {2}, {3, 4, 5}};
    EXPECT_EQ(linePDM::contourLines({2, 0, -3, 1, 3}), expected);
}

TEST(HeadPoseModel, PointWeightsFavourTheEyes) {
    const linePDM model = load(sampleFile());
    ASSERT_EQ(model.get_pt_weights().size(), 68u);
    // Landmarks 36 to 47 are the two eyes. Their weight is the square root of 10, so it counts as
    // 10 in the products of two weighted matrices.
    for (int e = 0; e < kN; ++e)
        EXPECT_EQ(model.get_pt_weights()[e], e >= 36 && e <= 47 ? 3.1622777f : 1.f) << e;
}

// The 18 matrices in their documented order, each rebuilt from the weighted
// 68-point basis.
TEST(HeadPoseModel, PrecomputedMatricesInOrder) {
    const linePDM model = load(sampleFile());
    cv::Mat_<float> shape68, basis68;
    model.initialize(shape68, basis68);
    std::vector<cv::Mat_<float>> a(6);
    // The first three matrices put the x, y and z rows of the basis into the upper 68 rows, the
    // next three into the lower 68. For k = 4 that is the y axis in rows 68 to 135.
    for (int k = 0; k < 6; ++k) {
        a[k] = cv::Mat_<float>::zeros(136, 88);
        for (int e = 0; e < kN; ++e)
            a[k].row(e + (k / 3) * kN) = basis68.row(e + (k % 3) * kN) * model.get_pt_weights()[e];
    }
    // For a sum r0 * a[0] + r1 * a[1] + r2 * a[2], the product with its own transpose is a
    // weighted sum of these blocks, for example r0 * r1 times g(0, 1) + g(1, 0). Products between
    // the upper and the lower group are zero, so the list has none.
    auto g = [&](int i, int j) -> cv::Mat_<float> { return a[i].t() * a[j]; };
    const std::vector<cv::Mat_<float>> expected = {
        a[0],
        a[1],
        a[2],
        a[3],
        a[4],
        a[5],
        g(0, 0),
        g(1, 1),
        g(2, 2),
        g(0, 1) + g(1, 0),
        g(1, 2) + g(2, 1),
        g(0, 2) + g(2, 0),
        g(3, 3),
        g(4, 4),
        g(5, 5),
        g(3, 4) + g(4, 3),
        g(4, 5) + g(5, 4),
        g(3, 5) + g(5, 3),
    };
    const auto& mats = model.get_mats();
    ASSERT_EQ(mats.size(), expected.size());
    for (size_t i = 0; i < mats.size(); ++i) {
        ASSERT_EQ(mats[i].size(), expected[i].size()) << i;
        // The tolerance grows with the largest entry, because the products can be much larger than
        // the basis values.
        EXPECT_LE(cv::norm(mats[i], expected[i], cv::NORM_INF),
                  1e-5 * (1 + cv::norm(expected[i], cv::NORM_INF)))
            << i;
    }
}

TEST(HeadPoseModel, MovingLeavesTheSourceEmpty) {
    linePDM source = load(sampleFile());
    linePDM target(std::move(source));
    EXPECT_EQ(target.mean_shape.rows, 306);
    EXPECT_EQ(target.get_mats().size(), 18u);
    // A moved-from model must be really empty, not merely valid, and the same is required after
    // move assignment below.
    for (const linePDM* m : {&source}) {
        EXPECT_TRUE(m->mean_shape.empty());
        EXPECT_TRUE(m->basis.empty());
        EXPECT_TRUE(m->eigen_values.empty());
        EXPECT_TRUE(m->get_lines().empty());
        EXPECT_TRUE(m->get_mats().empty());
        EXPECT_TRUE(m->get_pt_weights().empty());
    }
    linePDM assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.get_lines().size(), 17u);
    EXPECT_TRUE(target.get_lines().empty());
}

TEST(HeadPoseModel, RotationIsRxRyRz) {
    auto rx = [](double a) {
        return cv::Matx33d(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
    };
    auto ry = [](double b) {
        return cv::Matx33d(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
    };
    auto rz = [](double c) {
        return cv::Matx33d(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    };
    const cv::Vec3f angles[] = {{0.f, 0.f, 0.f},  {0.3f, 0.f, 0.f},    {0.f, -0.4f, 0.f},
                                {0.f, 0.f, 1.1f}, {0.2f, -0.7f, 2.5f}, {-1.3f, 0.9f, -0.2f}};
    // The first angles turn about one axis at most, which ties an error to a single factor. The
    // last two sets turn about all three, where the order of the factors matters.
    for (const cv::Vec3f& v : angles) {
        SCOPED_TRACE(testing::Message() << v);
        const cv::Matx33d expected = rx(v[0]) * ry(v[1]) * rz(v[2]);
        const cv::Matx33f r = tolm_internal::euler2RotationMatrix(v);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.val[i], expected.val[i], 1e-6) << i;
    }
    // A quarter turn about x carries the y axis onto the z axis.
    const cv::Matx33f quarter = tolm_internal::euler2RotationMatrix({1.5707964f, 0.f, 0.f});
    const cv::Vec3f y = quarter * cv::Vec3f(0.f, 1.f, 0.f);
    EXPECT_NEAR(y[0], 0.f, 1e-6);
    EXPECT_NEAR(y[1], 0.f, 1e-6);
    EXPECT_NEAR(y[2], 1.f, 1e-6);
}

TEST(HeadPoseModel, ProjectionOfAllPointsIsScaledOrthographic) {
    const linePDM model = load(sampleFile());
    cv::Mat_<float> local = zeroLocal(model);
    // Two non-zero shape parameters make the basis take part; with zeros only the mean shape would
    // be tested.
    local(0) = 2.f;
    local(7) = -1.5f;
    const cv::Vec<float, 6> g = pose(1.25f, 0.1f, -0.3f, 0.2f, 40.f, -12.f);
    cv::Mat_<float> out(3, 3, 0.f);  // remade as 2N x 1
    model.computeShape2DAll(out, local, g);
    const int n = 102;
    ASSERT_EQ(out.rows, 2 * n);
    ASSERT_EQ(out.cols, 1);
    // The reference shape is kept in double so that its own rounding stays small against the
    // tolerance.
    cv::Mat_<double> shape;
    cv::Mat_<double>(model.mean_shape + model.basis * local).copyTo(shape);
    const cv::Matx33f r = tolm_internal::euler2RotationMatrix({g[1], g[2], g[3]});
    for (int i = 0; i < n; ++i) {
        const double x = shape(i), y = shape(i + n), z = shape(i + 2 * n);
        // Depth enters only through the rotation. There is no division by it, so the third row of
        // the matrix is not needed.
        EXPECT_NEAR(out(i), g[0] * (r(0, 0) * x + r(0, 1) * y + r(0, 2) * z) + g[4], 1e-3);
        EXPECT_NEAR(out(i + n), g[0] * (r(1, 0) * x + r(1, 1) * y + r(1, 2) * z) + g[5], 1e-3);
    }
}

// Jaw landmark k takes the candidate of line k with the smallest projected x
// (k <= 8) or the largest (k >= 9), as the whole-model projection gives it.
TEST(HeadPoseModel, RecomputeChoosesTheOutermostCandidateForThePose) {
    const linePDM model = load(sampleFile());
    const cv::Mat_<float> local = zeroLocal(model);
    const int n = 102;
    for (const cv::Vec<float, 6>& g :
         {pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f), pose(2.f, 0.1f, 0.6f, -0.2f, 100.f, 80.f),
          pose(0.5f, -0.2f, -0.7f, 0.3f, -5.f, 9.f)}) {
        SCOPED_TRACE(testing::Message() << g);
        cv::Mat_<float> shape68, basis68, projected;
        // The order matters: initialize sizes the matrices and clears the jaw rows, then recompute
        // fills those rows for the pose.
        model.initialize(shape68, basis68);
        model.recompute(local, g, shape68, basis68);
        model.computeShape2DAll(projected, local, g);
        for (int k = 0; k < 17; ++k) {
            int best = 3 * k;
            // The strict comparison keeps the first candidate when two are equal. Landmark 2, for
            // example, chooses among points 6, 7 and 8 and takes the smallest x.
            for (int q = 3 * k + 1; q < 3 * k + 3; ++q)
                if (k <= 8 ? projected(q) < projected(best) : projected(q) > projected(best))
                    best = q;
            for (int axis = 0; axis < 3; ++axis) {
                // The choice is made on projected points, but the values copied are the model's
                // own, before rotation and scale.
                EXPECT_EQ(shape68(k + axis * kN), model.mean_shape(best + axis * n)) << k;
                EXPECT_EQ(cv::norm(basis68.row(k + axis * kN), model.basis.row(best + axis * n),
                                   cv::NORM_INF),
                          0.0);
            }
        }
    }
    // A turned head moves the choice off the frontal candidates.
    cv::Mat_<float> frontal, turned, basis68;
    model.initialize(frontal, basis68);
    model.recompute(local, pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f), frontal, basis68);
    model.initialize(turned, basis68);
    model.recompute(local, pose(1.f, 0.f, 0.6f, 0.f, 0.f, 0.f), turned, basis68);
    // Rows 136 to 152 are the depths of the 17 jaw landmarks, so a difference there shows that
    // another candidate was taken.
    EXPECT_GT(cv::norm(frontal.rowRange(136, 153), turned.rowRange(136, 153), cv::NORM_INF), 0.0);
}

TEST(HeadPoseModel, RecomputeKeepsTheEarlierCandidateOnATie) {
    // Line 0 (smallest x) and line 9 (largest x): candidate 1 gets the x of
    // candidate 0; candidates differ in depth, which a frontal view ignores.
    for (const float nudge : {0.f, 0.25f}) {
        SCOPED_TRACE(nudge);
        PdmFile f = sampleFile();
        std::vector<float>& mean = f.meanShape.data;
        mean[1] = mean[0] - nudge;
        mean[28] = mean[27] + nudge;
        // The extra depth of 7 marks the second candidate, so the depth read back tells which of
        // the two was chosen.
        mean[2 * 102 + 1] = mean[2 * 102 + 0] + 7.f;
        mean[2 * 102 + 28] = mean[2 * 102 + 27] + 7.f;
        const linePDM model = load(f);
        cv::Mat_<float> shape68, basis68;
        model.initialize(shape68, basis68);
        model.recompute(zeroLocal(model), pose(1.f, 0.f, 0.f, 0.f, 0.f, 0.f), shape68, basis68);
        const int chosen = nudge == 0.f ? 0 : 1;
        EXPECT_EQ(shape68(136 + 0), mean[2 * 102 + chosen]);
        EXPECT_EQ(shape68(136 + 9), mean[2 * 102 + 27 + chosen]);
    }
}

TEST(HeadPoseModel, MatrixRecords) {
    // A record is three words, rows, columns and type, followed by the data. Elements of four
    // bytes are accepted, be it one int, one float or four bytes, while types of one or eight
    // bytes are refused. TooLarge announces 2^28 elements, which is 1 GiB, but brings a single
    // word.
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
        int type;
    } cases[] = {
        {"Int32", bytesOf({2, 1, CV_32S, -7, 65536}), true, CV_32S},
        {"FloatTypeHighBits", bytesOf({1, 1, CV_32F + 4096, 0x3f800000}), true, CV_32F},
        {"FourBytes", bytesOf({1, 1, CV_8UC4, 0x04030201}), true, CV_8UC4},
        {"NoRows", bytesOf({0, 1, CV_32F}), false, 0},
        {"NegativeCols", bytesOf({1, -1, CV_32F}), false, 0},
        {"NegativeType", bytesOf({1, 1, -1, 0}), false, 0},
        {"ByteType", bytesOf({4, 1, CV_8U, 0}), false, 0},
        {"DoubleType", bytesOf({1, 1, CV_64F, 0, 0}), false, 0},
        {"SizeOverflow", bytesOf({INT32_MAX, INT32_MAX, CV_32F}), false, 0},
        {"TooLarge", bytesOf({1 << 14, 1 << 14, CV_32F, 0}), false, 0},
        {"ShortData", bytesOf({2, 2, CV_32F, 0, 0, 0}), false, 0},
        {"ShortHeader", bytesOf({2, 2}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream stream(c.bytes);
        // The matrix starts as a single byte element, so a refused read can be seen to leave its
        // type alone.
        cv::Mat out(1, 1, CV_8U, cv::Scalar(9));
        ASSERT_EQ(tolm_internal::readMatBinary(stream, out), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.type(), CV_8U);
            continue;
        }
        EXPECT_EQ(out.type(), c.type);
    }
    // The values are checked for the first two cases, which are picked by index, so those must
    // stay at the front.
    std::istringstream ints(cases[0].bytes);
    cv::Mat out;
    ASSERT_TRUE(tolm_internal::readMatBinary(ints, out));
    EXPECT_EQ(out.at<int32_t>(0, 0), -7);
    EXPECT_EQ(out.at<int32_t>(1, 0), 65536);
    std::istringstream one(cases[1].bytes);
    ASSERT_TRUE(tolm_internal::readMatBinary(one, out));
    EXPECT_EQ(out.at<float>(0, 0), 1.f);
}

TEST(HeadPoseModel, MissingFileLogsTheDataDirectory) {
    korvane_test::TempDir dir;
    korvane_test::LogCapture capture;
    linePDM model;
    // The directory is tried twice, directly and through the estimator. The loader logs one line
    // each time and the estimator adds its own after the second, which makes three.
    EXPECT_FALSE(model.loadLinePdm(dir.path()));
    auto created = tolm_internal::HeadPoseEstimatorByLandmarks::create(dir.path().c_str());
    EXPECT_EQ(created.getError(), tolm::TOLMError::ModelNotLoaded);
    EXPECT_FALSE(created.value);
    const std::vector<std::string> expected = {
        "[HeadPoseEstimator] failed to load configuration from " + dir.path() + ".",
        "[HeadPoseEstimator] failed to load configuration from " + dir.path() + ".",
        "[HeadPoseEstimator] Failed to load pdm data from " + dir.path(),
    };
    EXPECT_EQ(capture.messages(), expected);
}

// Files that break the layout: each is refused whole, through the stream and
// through the estimator's creation, without reading outside what it holds.
TEST(HeadPoseModel, HostileFilesAreRefused) {
    korvane_test::TempDir dir;
    const std::vector<sample_face::NamedBytes> files = sample_face::hostilePdmFiles();
    // The count guards against a list that has become shorter or empty, with which the loop would
    // pass without testing much.
    ASSERT_EQ(files.size(), 26u);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        std::istringstream stream(bytes);
        linePDM model;
        EXPECT_FALSE(model.loadLinePdm(stream));
        // A file may break late, after some matrices were read well, and still nothing of it may
        // stay in the model.
        EXPECT_TRUE(model.mean_shape.empty());
        EXPECT_TRUE(model.get_mats().empty());

        // Each round replaces the same file, as the estimator looks for this one name.
        dir.write("pdmcfg.bin", bytes);
        korvane_test::LogCapture capture;
        auto created = tolm_internal::HeadPoseEstimatorByLandmarks::create(dir.path().c_str());
        EXPECT_EQ(created.getError(), tolm::TOLMError::ModelNotLoaded);
        EXPECT_FALSE(created.value);
        // Here the estimator's line is the only one, unlike with a missing file, where the loader
        // logs as well.
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"[HeadPoseEstimator] Failed to load pdm data from " +
                                           dir.path()});
    }
    // The unedited file loads.
    dir.write("pdmcfg.bin", sample_face::encode(sampleFile()));
    EXPECT_EQ(tolm_internal::HeadPoseEstimatorByLandmarks::create(dir.path().c_str()).getError(),
              tolm::TOLMError::Ok);
}

}  // namespace
