/*
 * Checks the storage of a two-channel flow as 16-bit codes, through both the path and the stream
 * forms. A value v is held within -200 and 200 and stored as (v + 200) * 160 with the fraction cut
 * off, and loading computes code / 160 - 200. The tests look at the raw bytes as well as at the
 * values read back, so a matching mistake in saving and loading would not cancel out. They also
 * cover which image settings a load changes and that a refused load leaves the flow as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "FlowTestUtil.h"
#include "OpticalFlow/OpticalFlow.h"

namespace {

using flowtest::makeImage;
using flowtest::values;

// Every test writes to the same kind of temporary path, which is removed after it, whether it
// passed or not.
class FlowFile : public testing::Test {
protected:
    std::string path_ = flowtest::tempPath("flow.bin");
    void TearDown() override { std::remove(path_.c_str()); }

    // The stored 16-bit codes of a saved file.
    std::vector<unsigned> codes() const {
        const std::vector<unsigned char> bytes = flowtest::readBytes(path_);
        std::vector<unsigned> out;
        // The codes start after a header of 29 bytes and have their low byte first: 0 and 125 make
        // 125 * 256 = 32000. The bound on i + 1 keeps an odd last byte from being read as half a
        // code.
        for (size_t i = 29; i + 1 < bytes.size(); i += 2)
            out.push_back(bytes[i] | bytes[i + 1] << 8);
        return out;
    }
};

// Cutting off the fraction makes the error one-sided. 0.003 gives 32000.48 and so 32000, which
// reads back as 0, but -0.003 gives 31999.52 and so 31999, a full step of 1 / 160 = 0.00625 lower.
// NaN is stored as zero flow.
TEST_F(FlowFile, ValuesAreOffsetScaledAndTruncated) {
    struct Case {
        double value;
        unsigned code;
        double readBack;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0, 32000, 0},    {200, 64000, 200},   {-200, 0, -200},           {300, 64000, 200},
        {-1000, 0, -200}, {0.003, 32000, 0},   {-0.003, 31999, -0.00625}, {1.5, 32240, 1.5},
        {nan, 32000, 0},  {0.00624, 32000, 0},
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    Image<double> flow(n, 1, 2);
    // The channels are interleaved, and the second holds the negated value.
    for (int i = 0; i < n; ++i)
        flow.data[2 * i] = cases[i].value, flow.data[2 * i + 1] = -cases[i].value;
    ASSERT_TRUE(OpticalFlow::SaveOpticalFlow(flow, path_.c_str()));
    const std::vector<unsigned> stored = codes();
    Image<double> loaded;
    ASSERT_TRUE(OpticalFlow::LoadOpticalFlow(path_.c_str(), loaded));
    ASSERT_EQ(loaded.channels, 2);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(stored[2 * i], cases[i].code);
        EXPECT_NEAR(loaded.data[2 * i], cases[i].readBack, 1e-12);
        // The second channel is compared with its own stored code, so this checks the loading
        // formula alone.
        EXPECT_NEAR(loaded.data[2 * i + 1], stored[2 * i + 1] / 160.0 - 200, 1e-12);
    }
}

// The codes are written as a plain unsigned short image, going round the flow's save function,
// which would clamp them.
TEST_F(FlowFile, CodesAboveTheScaleReadAsItsEnd) {
    // No save writes a code above 64000; a file that holds one (65535 once
    // read back as 209.6) loads within -200 .. 200.
    ASSERT_TRUE(
        makeImage<unsigned short>(2, 1, 2, {64000, 64001, 65535, 0}).saveImage(path_.c_str()));
    Image<double> flow;
    ASSERT_TRUE(OpticalFlow::LoadOpticalFlow(path_.c_str(), flow));
    EXPECT_EQ(values(flow), (std::vector<double>{200, 200, 200, -200}));
}

TEST_F(FlowFile, LayoutIsARawUnsignedShortImage) {
    Image<double> flow(3, 2, 2);
    flow.imageType = 1;
    ASSERT_TRUE(OpticalFlow::SaveOpticalFlow(flow, path_.c_str()));
    const std::vector<unsigned char> bytes = flowtest::readBytes(path_);
    // The header of 16 + 3 * 4 + 1 = 29 bytes and 3 * 2 * 2 codes of 2 bytes: 29 + 24 = 53. Width,
    // height and channels follow the 16-byte type field, then one byte for the image type.
    ASSERT_EQ(bytes.size(), 53u);
    EXPECT_EQ(bytes[0], 0x74);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[16], 3);
    EXPECT_EQ(bytes[20], 2);
    EXPECT_EQ(bytes[24], 2);
    EXPECT_EQ(bytes[28], 1);
    EXPECT_EQ(codes(), std::vector<unsigned>(12, 32000));

    // The stream forms write and read the same bytes.
    const std::string streamPath = path_ + ".stream";
    {
        // The inner block closes the stream, so that all bytes are in the file before it is read.
        std::ofstream out(streamPath, std::ios::binary);
        ASSERT_TRUE(OpticalFlow::SaveOpticalFlow(flow, out));
    }
    EXPECT_EQ(flowtest::readBytes(streamPath), bytes);
    std::ifstream in(streamPath, std::ios::binary);
    Image<double> loaded;
    EXPECT_TRUE(OpticalFlow::LoadOpticalFlow(in, loaded));
    EXPECT_EQ(values(loaded), values(flow));
    std::remove(streamPath.c_str());
}

// A target that already has the file's dimensions keeps its own image type and channel order. An
// empty one has to be allocated: it takes the type from the file, and its channel order goes back
// to 0.
TEST_F(FlowFile, LoadKeepsOrTakesTheImageType) {
    Image<double> flow(2, 2, 2);
    flow.imageType = 1;
    ASSERT_TRUE(OpticalFlow::SaveOpticalFlow(flow, path_.c_str()));
    Image<double> sameSize(2, 2, 2);
    sameSize.channelOrder = 3;
    ASSERT_TRUE(OpticalFlow::LoadOpticalFlow(path_.c_str(), sameSize));
    EXPECT_EQ(sameSize.imageType, 0);
    EXPECT_EQ(sameSize.channelOrder, 3);
    Image<double> empty;
    empty.channelOrder = 3;
    ASSERT_TRUE(OpticalFlow::LoadOpticalFlow(path_.c_str(), empty));
    EXPECT_EQ(empty.imageType, 1);
    EXPECT_EQ(empty.channelOrder, 0);
}

TEST_F(FlowFile, RefusedFilesAndChannelCountsLeaveTheFlow) {
    Image<double> kept = makeImage(1, 1, 2, {4, 5});
    // A file of doubles.
    ASSERT_TRUE(makeImage(1, 1, 2, {1, 2}).saveImage(path_.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(OpticalFlow::LoadOpticalFlow(path_.c_str(), kept));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The type of the image is different from the type of the object!\n");
    // A 16-bit file of three channels.
    ASSERT_TRUE(makeImage<unsigned short>(1, 1, 3, {1, 2, 3}).saveImage(path_.c_str()));
    // The element type is right this time, so the refusal is due to the channel count.
    EXPECT_FALSE(OpticalFlow::LoadOpticalFlow(path_.c_str(), kept));
    // No file.
    EXPECT_FALSE(OpticalFlow::LoadOpticalFlow((path_ + ".missing").c_str(), kept));
    EXPECT_EQ(values(kept), (std::vector<double>{4, 5}));

    // Only two-channel flows are saved; a failed stream reports it.
    std::remove(path_.c_str());
    // The earlier file was removed just before, so the check for no bytes shows that neither
    // refused save wrote anything.
    EXPECT_FALSE(OpticalFlow::SaveOpticalFlow(makeImage(1, 1, 1, {0}), path_.c_str()));
    EXPECT_FALSE(OpticalFlow::SaveOpticalFlow(makeImage(1, 1, 3, {0, 0, 0}), path_.c_str()));
    EXPECT_TRUE(flowtest::readBytes(path_).empty());
    std::ofstream closed;
    // The flow has two channels and could be saved, so the failure comes from the stream, which
    // was never opened.
    EXPECT_FALSE(OpticalFlow::SaveOpticalFlow(kept, closed));
}

}  // namespace
