/*
 * Checks the helpers between the tolm types and the nurlo runtime: they translate device classes
 * and launch options, turn OpenCV matrices into tensors, read shapes, and dump or scan tensors.
 * The shape tests go from plain text to metadata tables to plan files. Failures come back as a
 * null buffer, false or an error code, often with a log line, so several tests compare the whole
 * list of captured messages in order. The matrix tests use values that encode their own position,
 * so a wrong index shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "SDK/RuntimeHelpers.h"
#include "support/LogCapture.h"
#include "support/NetFixtures.h"
#include "support/TempDir.h"

namespace {

using nurlo::DataType;
using nurlo::TensorShape;
using namespace tolm_internal;

TEST(RuntimeHelpers, DeviceClassTranslationAndNames) {
    korvane_test::LogCapture log;
    for (int c = 0; c <= 7; ++c)
        EXPECT_EQ(static_cast<int>(tolmToNurloDeviceClass(static_cast<tolm::DeviceClass>(c))), c);
    // The valid classes must log nothing, since the exact list compared below holds just the two
    // messages for 8 and -3.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tolmToNurloDeviceClass(static_cast<tolm::DeviceClass>(8)),
              nurlo::DeviceClass::Invalid);
    EXPECT_EQ(tolmToNurloDeviceClass(static_cast<tolm::DeviceClass>(-3)),
              nurlo::DeviceClass::Invalid);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Invalid device class 8!", "Invalid device class -3!"}));

    EXPECT_STREQ(deviceClassName(nurlo::DeviceClass::CPU_ARM_INT8), "CPU_ARM_INT8");
    EXPECT_STREQ(deviceClassName(nurlo::DeviceClass::NPU_ASCEND), "NPU_ASCEND");
    EXPECT_STREQ(deviceClassName(nurlo::DeviceClass::Invalid), "INVALID");
    // One past the last class gives the same name as Invalid. The plan suffix below tells them
    // apart: invalid for -1, unknown for 8 and -2.
    EXPECT_STREQ(deviceClassName(static_cast<nurlo::DeviceClass>(8)), "INVALID");

    // The list starts at class -1, so class c is found at c + 1: class 7 reads suffixes[8],
    // npu-ascend.
    const char* suffixes[] = {"invalid",  "cpu",      "gpu",        "arm",       "cpu-avx2",
                              "gpu-int8", "arm-int8", "gpu-mobile", "npu-ascend"};
    for (int c = -1; c <= 7; ++c)
        EXPECT_STREQ(deviceClassPlanSuffix(static_cast<nurlo::DeviceClass>(c)), suffixes[c + 1]);
    EXPECT_STREQ(deviceClassPlanSuffix(static_cast<nurlo::DeviceClass>(8)), "unknown");
    EXPECT_STREQ(deviceClassPlanSuffix(static_cast<nurlo::DeviceClass>(-2)), "unknown");
    // The second argument decides whether GPU_MOBILE has a suffix of its own; when it is left out,
    // the loop above gets gpu-mobile. GPU is not affected by it.
    EXPECT_STREQ(deviceClassPlanSuffix(nurlo::DeviceClass::GPU_MOBILE, false), "unknown");
    EXPECT_STREQ(deviceClassPlanSuffix(nurlo::DeviceClass::GPU, false), "gpu");
}

TEST(RuntimeHelpers, LaunchOptionsTranslationDeviceIdsAndDump) {
    for (bool concurrent : {false, true}) {
        // Only the concurrent flag carries over into the checked fields. The device class is not
        // among them, which is why dumpLaunchOptions takes it as a separate argument.
        const auto o = tolmToNurloLaunchOptions({tolm::DeviceClass::GPU, concurrent});
        EXPECT_EQ(o.batchDivisionSize, 0);
        EXPECT_EQ(o.deviceId, -1);
        EXPECT_EQ(o.npuDeviceId, -1);
        EXPECT_EQ(o.reserved, 0);
        EXPECT_EQ(o.concurrentLaunchOnCpu, concurrent);
    }
    nurlo::runtime::LaunchOptions o;
    o.deviceId = 2;
    o.npuDeviceId = 5;
    o.batchDivisionSize = 8;
    o.concurrentLaunchOnCpu = false;
    // Host memory belongs to no device, so the result is -1 even though deviceId is 2. Both NPU
    // residences share npuDeviceId, and a residence that is not handled also gives -1.
    EXPECT_EQ(getDeviceId(nurlo::MemoryResidence::Host, o), -1);
    EXPECT_EQ(getDeviceId(nurlo::MemoryResidence::GPU, o), 2);
    EXPECT_EQ(getDeviceId(nurlo::MemoryResidence::NPU, o), 5);
    EXPECT_EQ(getDeviceId(nurlo::MemoryResidence::NPU_DPP, o), 5);
    EXPECT_EQ(getDeviceId(static_cast<nurlo::MemoryResidence>(2), o), -1);

    korvane_test::LogCapture log;
    // The dump leaves out npuDeviceId: the 5 set above does not appear in the expected text. The
    // second call shows the values of default-constructed options.
    dumpLaunchOptions("QualityEstimator", nurlo::DeviceClass::CPU_AVX2, o);
    dumpLaunchOptions("X", static_cast<nurlo::DeviceClass>(9), nurlo::runtime::LaunchOptions());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "[QualityEstimator] LaunchOptions are :\n\tdeviceClass=CPU_AVX2\n\tdeviceId=2\n\t"
                  "concurrentLaunchOnCpu=0\n\tbatchDivisionSize=8",
                  "[X] LaunchOptions are :\n\tdeviceClass=INVALID\n\tdeviceId=-1\n\t"
                  "concurrentLaunchOnCpu=1\n\tbatchDivisionSize=0"}));
}

// Fills a float matrix with start, start + 1 and so on, row by row with the channels interleaved.
// In a 2 x 3 matrix with three channels, pixel (0, 2) holds 6, 7 and 8.
cv::Mat counting(int rows, int cols, int channels, float start = 0.0f) {
    cv::Mat m(rows, cols, CV_32FC(channels));
    float v = start;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols * channels; ++c) m.ptr<float>(r)[c] = v++;
    return m;
}

TEST(RuntimeHelpers, MatrixToPlanarTensorWithAndWithoutTransposition) {
    // 2 x 3, three channels: element (r, c) of channel k is (r * 3 + c) * 3 + k.
    const cv::Mat m = counting(2, 3, 3);
    const nurlo::Tensor plain = cvMatToTensor(m, false);
    ASSERT_EQ(plain.shape(), (TensorShape{1, 3, 2, 3}));
    const float* p = static_cast<const float*>(plain.buf(0));
    // Channels become separate planes of 2 x 3 = 6 floats. Pixel (0, 2) of channel 1 holds 7 and
    // must land at 1 * 6 + 0 * 3 + 2 = 8.
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(p[k * 6 + r * 3 + c], static_cast<float>((r * 3 + c) * 3 + k));
    const nurlo::Tensor transposed = cvMatToTensor(m, true);
    ASSERT_EQ(transposed.shape(), (TensorShape{1, 3, 3, 2}));
    const float* t = static_cast<const float*>(transposed.buf(0));
    // Rows and columns swap inside each plane, so a step in c now skips 2 floats: the same 7 lands
    // at 6 + 2 * 2 + 0 = 10.
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(t[k * 6 + c * 2 + r], static_cast<float>((r * 3 + c) * 3 + k));

    // A region of interest is read through its row step.
    const cv::Mat big = counting(4, 5, 1);
    // The view is two floats wide but its rows lie five floats apart. Reading it as one contiguous
    // run would give 6, 7, 8, 9.
    const nurlo::Tensor roi = cvMatToTensor(big(cv::Rect(1, 1, 2, 2)), false);
    const float* q = static_cast<const float*>(roi.buf(0));
    EXPECT_EQ((std::vector<float>(q, q + 4)), (std::vector<float>{6, 7, 11, 12}));
}

TEST(RuntimeHelpers, BatchOfMatricesFillsOneSlotEach) {
    // Each matrix holds 16 values and the starts are 100 apart, so a value tells which matrix it
    // came from.
    const cv::Mat ms[] = {counting(2, 2, 4, 0), counting(2, 2, 4, 100), counting(2, 2, 4, 200)};
    const nurlo::Tensor t = cvMatBatchToTensor(ms, 3, false);
    ASSERT_EQ(t.shape(), (TensorShape{3, 4, 2, 2}));
    const float* p = static_cast<const float*>(t.buf(0));
    for (int i = 0; i < 3; ++i) {
        // A slot is 4 channels of 2 x 2, or 16 floats. The two checks look at its first and last
        // float: for matrix 2 these are p[32] = 200 and p[47] = 215.
        EXPECT_EQ(p[i * 16], 100.0f * i);                   // channel 0 of pixel (0, 0)
        EXPECT_EQ(p[i * 16 + 3 * 4 + 3], 100.0f * i + 15);  // channel 3 of pixel (1, 1)
    }
}

TEST(RuntimeHelpers, BatchesThatDoNotMatchTheFirstMatrixAreRefused) {
    const cv::Mat first = counting(4, 4, 3);
    struct Case {
        const char* what;
        cv::Mat second;
    };
    // The slots of a batch share one shape and element type, so each case breaks a single property
    // of the 4 x 4 three-channel float matrix: rows, columns, channels or depth.
    const Case cases[] = {{"larger", counting(5, 4, 3)},
                          {"wider", counting(4, 6, 3)},
                          {"more channels", counting(4, 4, 4)},
                          {"other depth", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3))}};
    for (const auto& c : cases) {
        korvane_test::LogCapture log;
        const cv::Mat batch[] = {first, c.second};
        const nurlo::Tensor t = cvMatBatchToTensor(batch, 2, false);
        // One bad matrix refuses the whole batch; no tensor with only the first slot filled comes
        // back.
        EXPECT_EQ(t.buf(0), nullptr) << c.what;
        EXPECT_TRUE(log.contains("differs from the first")) << c.what;
    }
    const cv::Mat bytes(2, 2, CV_8UC3);
    // Bytes are refused even when there is no other matrix to compare with, because only float
    // input is converted.
    EXPECT_EQ(cvMatToTensor(bytes, false).buf(0), nullptr);
    EXPECT_EQ(cvMatBatchToTensor(nullptr, 1, false).buf(0), nullptr);
    EXPECT_EQ(cvMatBatchToTensor(&first, 0, false).buf(0), nullptr);

    korvane_test::LogCapture log;
    // The element type is accepted here, so the failure is the allocation of a tensor with no
    // elements, reported by its own message.
    const nurlo::Tensor empty = cvMatToTensor(cv::Mat(0, 0, CV_32FC3), false);
    EXPECT_EQ(empty.buf(0), nullptr);
    EXPECT_TRUE(log.contains("Cant allocate buffer for tensor"));
}

TEST(RuntimeHelpers, AppendCopiesOnlySupportedChannelCounts) {
    // The -1 entries mark floats that were not written. cvMatAppendToTensor gets a bare pointer
    // and no size, so the caller must provide enough room.
    std::vector<float> out(8, -1.0f);
    // Two channels are not supported and a matrix without rows has nothing to copy, so neither
    // call may touch the buffer.
    cvMatAppendToTensor(counting(2, 2, 2), out.data(), false);
    cvMatAppendToTensor(cv::Mat(0, 3, CV_32FC1), out.data(), false);
    EXPECT_EQ(out, std::vector<float>(8, -1.0f));
    cvMatAppendToTensor(counting(2, 2, 1, 5), out.data(), false);
    EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8, -1, -1, -1, -1}));
}

TEST(RuntimeHelpers, ParsesShapeTexts) {
    struct Case {
        const char* text;
        std::vector<int32_t> dims;  // empty: refused
    };
    // Separators may be mixed, as in 1,3 ,64x64, but x must be lower case, and a shape has at most
    // five dimensions. Values must fit int32_t: 2147483647 passes and 2147483648 is refused.
    // Length is limited as well, so a 32-character text is refused although its number is just 1.
    // The lowest value is spelled -2147483647 - 1 because 2147483648 does not fit an int.
    const Case cases[] = {
        {"1x3x112x112", {1, 3, 112, 112}},
        {"(1, 3, 112, 112)", {1, 3, 112, 112}},
        {"( 1,3 ,64x64 )", {1, 3, 64, 64}},
        {"-1x3x-5", {-1, 3, -5}},
        {"7", {7}},
        {"1,2,3,4,5", {1, 2, 3, 4, 5}},
        {"2147483647x-2147483648", {2147483647, -2147483647 - 1}},
        {"0001x2", {1, 2}},
        {"1,2,3,4,5,6", {}},
        {"1,2,3,4,5,", {}},
        {"1x3xAx4", {}},
        {"1X3", {}},
        {"1;3", {}},
        {"", {}},
        {"( )", {}},
        {"x", {}},
        {"1,,3", {}},
        {"-", {}},
        {"1-2", {}},
        {"--1", {}},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"99999999999999999999999999999999999999", {}},
        {"00000000000000000000000000000001", {}},  // 32 characters
    };
    for (const auto& c : cases) {
        // No case expects a 9, so a parse that fails after storing some dimensions would be
        // noticed.
        TensorShape shape{9, 9};
        const bool ok = parseShape(c.text, shape);
        EXPECT_EQ(ok, !c.dims.empty()) << c.text;
        if (!ok) {
            EXPECT_EQ(shape, (TensorShape{9, 9})) << c.text;  // unchanged
            continue;
        }
        ASSERT_EQ(shape.rank(), static_cast<int>(c.dims.size())) << c.text;
        for (size_t i = 0; i < c.dims.size(); ++i) EXPECT_EQ(shape[static_cast<int>(i)], c.dims[i]);
    }
    // Output uses x between the dimensions and no parentheses, whichever form a shape was parsed
    // from.
    EXPECT_EQ(shapeToStr(TensorShape{1, 3, 112, 112}), "1x3x112x112");
    EXPECT_EQ(shapeToStr(TensorShape{-1}), "-1");
    EXPECT_EQ(shapeToStr(TensorShape()), "");
}

TEST(RuntimeHelpers, ShapeFromMetadataWithFallbackAndMessages) {
    struct Case {
        nurlo::Metadata metadata;
        const char* bind;
        std::vector<int32_t> dims;
        const char* message;
    };
    // The entry shape:data wins over the plain shape entry, which is used only when the specific
    // one is absent. A malformed specific entry is therefore an error: 1y3 fails although a valid
    // 1x3 stands next to it.
    const Case cases[] = {
        {{{"shape:data", "1x3x64x64"}, {"shape", "2x2"}}, "data", {1, 3, 64, 64}, nullptr},
        {{{"shape", "(1,3,64,64)"}}, "data", {1, 3, 64, 64}, nullptr},
        {{{"shape:data0", "1x6x8x8"}}, "data0", {1, 6, 8, 8}, nullptr},
        {{{"shape:data", "1y3"}, {"shape", "1x3"}},
         "data",
         {},
         "Failed to parse shape 1y3 from metadata entry shape:data"},
        {{{"shape:other", "1x3"}},
         "data",
         {},
         "Failed to find shape:data entry in provided metadata table"},
        {{{"shape", "1,2,3,4,5,6"}},
         "data",
         {},
         "Failed to parse shape 1,2,3,4,5,6 from fallback metadata entry shape"},
    };
    for (const auto& c : cases) {
        korvane_test::LogCapture log;
        const ShapeResult r = shapeFromBindName(c.bind, c.metadata);
        if (c.dims.empty()) {
            // The same code 2 covers a missing entry and one that does not parse; only the message
            // tells them apart. The value is then a shape of rank 0.
            EXPECT_EQ(static_cast<int>(r.getError()), 2);
            EXPECT_EQ(r.getValue().rank(), 0);
            EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(r.isOk());
            ASSERT_EQ(r.getValue().rank(), static_cast<int>(c.dims.size()));
            for (size_t i = 0; i < c.dims.size(); ++i)
                EXPECT_EQ(r.getValue()[static_cast<int>(i)], c.dims[i]);
        }
    }
}

TEST(RuntimeHelpers, ShapeFromPlanFiles) {
    korvane_test::TempDir dir;
    onnx_writer::Model m = korvane_test::TinyCnn().model();
    // The shape expected below is this text, so it comes from the metadata stored in the file.
    m.metadata("shape:data", "1x3x48x48");
    const std::string path = korvane_test::writeModel(dir, "net_cpu.plan", m);
    const ShapeResult r = shapeFromPlan(path.c_str(), "data");
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.getValue(), (TensorShape{1, 3, 48, 48}));

    korvane_test::LogCapture log;
    EXPECT_FALSE(shapeFromPlan(dir.file("missing.plan").c_str(), "data").isOk());
    // The overload that takes a library does not open it; an unopened one gives an error and a log
    // line.
    nurlo::PlanLibrary unopened;
    EXPECT_FALSE(shapeFromPlan(unopened, "data").isOk());
    // The runtime's own message about the missing file comes through as well.
    EXPECT_TRUE(log.contains("Failed to open model by path = " + dir.file("missing.plan")));
    EXPECT_TRUE(log.contains("PlanLibrary has not been opened!"));
}

TEST(RuntimeHelpers, DumpTensorWritesEveryByteAndReportsFailures) {
    korvane_test::TempDir dir;
    nurlo::Tensor t(DataType::Float32, TensorShape{2, 3});
    for (int i = 0; i < 6; ++i) static_cast<float*>(t.bufMut(0))[i] = 0.5f * i;
    // The file is the raw buffer without a header: 2 x 3 floats of 4 bytes make exactly 24 bytes.
    ASSERT_TRUE(dumpTensor(dir.file("t.bin").c_str(), t));
    std::ifstream in(dir.file("t.bin"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ASSERT_EQ(bytes.str().size(), 24u);
    EXPECT_EQ(0, std::memcmp(bytes.str().data(), t.buf(0), 24));

    korvane_test::LogCapture log;
    float host[4] = {};
    // The data is an ordinary host array merely labelled as GPU memory, so the refusal can be
    // checked without a device.
    EXPECT_FALSE(dumpTensor(
        dir.file("gpu.bin").c_str(),
        nurlo::Tensor(DataType::Float32, host, TensorShape{1, 4}, nurlo::MemoryResidence::GPU)));
    EXPECT_FALSE(dumpTensor((dir.path() + "/no/such/dir/t.bin").c_str(), t));
    // An empty tensor has an element size of 0 and nothing to write, which counts as a failure and
    // not as an empty dump.
    EXPECT_FALSE(dumpTensor(dir.file("empty.bin").c_str(), nurlo::Tensor()));
    // A full device: the short write is reported, not hidden by a buffer.
    EXPECT_FALSE(dumpTensor("/dev/full", t));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Failed to save cuda tensor on disk!",
                  "Failed to create/open file by path " + dir.path() + "/no/such/dir/t.bin",
                  "tensor and file size mismatch! 0 elements written, tensor element size = 0",
                  "Failed to write file by path /dev/full"}));
}

TEST(RuntimeHelpers, ValidateTensorCountsSuspiciousFloats) {
    nurlo::Tensor t(DataType::Float32, TensorShape{1, 2, 2, 2});
    float* p = static_cast<float*>(t.bufMut(0));
    // Four of the eight count: NaN, both infinities and 1e-40f, which is subnormal because the
    // smallest normal float is about 1.2e-38. Zero, negative zero and ordinary values do not.
    const float values[] = {0.0f,     1.0f,      -2.5f,  std::numeric_limits<float>::quiet_NaN(),
                            INFINITY, -INFINITY, 1e-40f, -0.0f};
    std::memcpy(p, values, sizeof values);
    EXPECT_EQ(validateTensor(t), 4);
    EXPECT_EQ(validateTensor(nurlo::Tensor()), 0);
    // A byte tensor is never read past its buffer.
    nurlo::Tensor bytes(DataType::UInt8, TensorShape{1, 1, 1, 3});
    EXPECT_EQ(validateTensor(bytes), 0);
}

}  // namespace
