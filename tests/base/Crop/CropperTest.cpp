/*
 * Runs the CPU cropper on synthetic images whose bytes follow a formula of position, channel and
 * seed, so expected tensor elements can be recomputed instead of stored. Most tests build
 * requests, wait for the future from padCropResizeAsync and compare the resulting tensor element
 * by element. Errors are checked along two paths: bad arguments throw on the calling thread, while
 * failures inside tasks arrive through the future. Tests that crop use a fixture, because the
 * runtime has to be initialised first and armed fault hooks have to be cleared afterwards. The
 * shape helpers, the device lookup and the pixel conversion are tested without it.
 */
#include <gtest/gtest.h>
#include <nurlo/testing/FaultHooks.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "support/ComputeThreads.h"

namespace tolm_internal {
namespace {

using tolm::Format;
using tolm::Image;
using tolm::Rect;
using Size = tolm::Vector2<int>;

class CropperTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no crop is attempted on a
    // runtime that did not start.
    void SetUp() override {
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
    }
    // A fault that was armed but not consumed, for example because a test stopped early, would
    // otherwise hit the next test.
    void TearDown() override { nurlo::testing::resetFaults(); }
};

// Byte c of pixel (x, y) of the test images.
unsigned char patternByte(int x, int y, int c, int seed) {
    // The cast keeps the sum modulo 256. With seed 1, byte 1 of pixel (3, 2) is 31 + 21 + 26 + 50
    // = 128.
    return static_cast<unsigned char>(seed * 31 + x * 7 + y * 13 + c * 50);
}

// Rows are written back to back with no padding, at width * bpp bytes each. Bytes are filled
// without regard to their meaning, so a two-byte format gets its low and high byte from c = 0 and
// c = 1.
Image patterned(int width, int height, Format format, int seed = 1) {
    Image image(width, height, format, Image::MemoryCPU, 0);
    const int bpp = Image::getBytesPerPixel(format);
    auto* p = static_cast<unsigned char*>(image.getData());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < bpp; ++c) p[(y * width + x) * bpp + c] = patternByte(x, y, c, seed);
        }
    }
    return image;
}

// The canvas defaults to the size of the rectangle, so no border is added unless a test changes
// it. With nearest-neighbour sampling and a target equal to the rectangle, output values are exact
// copies of source bytes, which lets tests compare against the pattern directly.
CropDesc request(Rect rect, Size target, unsigned imageIndex = 0, bool nhwc = false) {
    CropDesc d;
    d.sourceRect = rect;
    d.canvasSize = {rect.width, rect.height};
    d.targetSize = target;
    d.imageIndex = imageIndex;
    d.interpolation = cv::INTER_NEAREST;
    d.nhwc = nhwc;
    return d;
}

// Blocks until the crop is finished, so temporaries passed as images or requests live long enough.
// A failed task is rethrown here by get().
Crop crop(const std::vector<Image>& images, const std::vector<CropDesc>& requests,
          std::optional<MeanStd> meanStd = std::nullopt) {
    return Cropper::get(nurlo::DeviceClass::CPU)
        .padCropResizeAsync(images, requests, meanStd, nullptr, -1)
        .get();
}

// Strides count elements, not bytes, since they index a float pointer. This works only for Float32
// tensors in channel-first order; byte tensors from nhwc requests are read directly by their
// tests.
float at(const Crop& c, int item, int channel, int y, int x) {
    const auto* data = static_cast<const float*>(c.tensor.buf(0));
    return data[item * c.tensor.stride(0) + channel * c.tensor.stride(1) + y * c.tensor.stride(2) +
                x * c.tensor.stride(3)];
}

// Expects every element of item `item` (channel-first) to be `expected(c, y, x)`.
void expectItem(const Crop& c, int item, const std::function<float(int, int, int)>& expected) {
    // The loop bounds come from the tensor itself, so a wrong shape goes unnoticed here and needs
    // its own check. ASSERT leaves this helper at the first mismatch, which avoids one message per
    // pixel, but the calling test carries on.
    const auto& s = c.tensor.shape();
    for (int ch = 0; ch < s[1]; ++ch) {
        for (int y = 0; y < s[2]; ++y) {
            for (int x = 0; x < s[3]; ++x) {
                ASSERT_FLOAT_EQ(at(c, item, ch, y, x), expected(ch, y, x))
                    << "item " << item << " channel " << ch << " at " << x << "," << y;
            }
        }
    }
}

// Turns the outcome of a future into text. Success gives the marker "no failure", so callers can
// compare for a specific message or merely for any failure.
std::string failureOf(orix::future<Crop>&& future) {
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-standard exception";
    }
    return "no failure";
}

TEST(CropperGet, OnlyTheCpuCropperExists) {
    const Cropper& cpu = Cropper::get(nurlo::DeviceClass::CPU);
    // Comparing addresses shows that these classes, even Invalid, share one cropper object rather
    // than getting equal copies.
    for (auto c : {nurlo::DeviceClass::CPU_AVX2, nurlo::DeviceClass::CPU_ARM,
                   nurlo::DeviceClass::GPU_MOBILE, nurlo::DeviceClass::Invalid}) {
        EXPECT_EQ(&Cropper::get(c), &cpu);
    }
    const std::string gpu = "GPU cropper is requested but SDK is built without CUDA support!";
    const std::string npu = "NPU cropper is requested but SDK is built without NPU Ascend support!";
    const std::pair<nurlo::DeviceClass, std::string> refused[] = {
        {nurlo::DeviceClass::GPU, gpu},
        {nurlo::DeviceClass::GPU_INT8, gpu},
        {nurlo::DeviceClass::NPU_ASCEND, npu}};
    for (const auto& [deviceClass, message] : refused) {
        try {
            (void)Cropper::get(deviceClass);
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(CropperShapes, TensorShapesAndCentralRect) {
    // Sizes are given as width then height, but shapes put height first: a target of {112, 96}
    // becomes {2, 3, 96, 112}. The leading 2 is the number of requests.
    const std::vector<CropDesc> planar{request({0, 0, 4, 4}, {112, 96}),
                                       request({0, 0, 4, 4}, {112, 96})};
    EXPECT_EQ(Cropper::makeCropTensorShape(planar, 3), nurlo::TensorShape({2, 3, 96, 112}));
    // An nhwc request moves the channel count to the end, after height and width.
    const std::vector<CropDesc> interleaved{request({0, 0, 4, 4}, {128, 256}, 0, true)};
    EXPECT_EQ(Cropper::makeCropTensorShape(interleaved, 3), nurlo::TensorShape({1, 256, 128, 3}));
    EXPECT_EQ(Cropper::makeResizedTensorShape({2, 3, 96, 112}, {50, 40}),
              nurlo::TensorShape({2, 3, 40, 50}));
    // The shape has height 9 and width 11. A target 4 wide leaves 7 spare columns, so x is 3 and
    // the odd column falls on the right; a target 5 high leaves 4 rows, so y is 2.
    EXPECT_EQ(Cropper::makeCentralCropRect({1, 3, 9, 11}, {4, 5}), (Rect{3, 2, 4, 5}));
    EXPECT_EQ(Cropper::makeCentralCropRect({1, 3, 250, 250}, {224, 224}), (Rect{13, 13, 224, 224}));
}

TEST_F(CropperTest, RegionSlots) {
    const std::vector<Image> images{patterned(16, 12, Format::R8G8B8)};
    const auto pixel = [](int x, int y, int c) { return float(patternByte(x, y, c, 1)); };
    // The expected function takes target coordinates in the order channel, y, x, and returns the
    // value before any normalisation.
    struct Case {
        const char* name;
        CropDesc request;
        std::function<float(int, int, int)> expected;
    };
    // The 4x4 patch lands on columns 2 to 5 and rows 1 to 4 of an 8x6 canvas. The target has the
    // canvas size, so nothing is scaled: output (2, 1) is source pixel (3, 2) and the rest is
    // zero.
    CropDesc canvas = request({3, 2, 4, 4}, {8, 6});
    canvas.canvasOffset = {2, 1};
    canvas.canvasSize = {8, 6};
    CropDesc canvasAtOrigin = request({3, 2, 4, 4}, {8, 6});
    canvasAtOrigin.canvasSize = {8, 6};
    // The image is 16x12. A rectangle starting at x = -3 gives three zero columns before source
    // column 0, and one starting at (13, 10) overlaps the image in only 3 columns and 2 rows.
    const Case cases[] = {
        {"Inside", request({3, 2, 6, 5}, {6, 5}),
         [&](int c, int y, int x) { return pixel(3 + x, 2 + y, c); }},
        {"HalfAcrossLeftEdge", request({-3, 2, 6, 5}, {6, 5}),
         [&](int c, int y, int x) { return x < 3 ? 0.0f : pixel(x - 3, 2 + y, c); }},
        {"AcrossBottomRightCorner", request({13, 10, 6, 5}, {6, 5}),
         [&](int c, int y, int x) { return x < 3 && y < 2 ? pixel(13 + x, 10 + y, c) : 0.0f; }},
        {"WhollyOutside", request({100, -50, 4, 4}, {4, 4}), [](int, int, int) { return 0.0f; }},
        {"OnACanvas", canvas,
         [&](int c, int y, int x) {
             return x >= 2 && x < 6 && y >= 1 && y < 5 ? pixel(3 + x - 2, 2 + y - 1, c) : 0.0f;
         }},
        // Offset (0, 0) on a larger canvas still makes the canvas.
        {"OnALargerCanvasAtTheOrigin", canvasAtOrigin,
         [&](int c, int y, int x) { return x < 4 && y < 4 ? pixel(3 + x, 2 + y, c) : 0.0f; }},
        {"DoubledByNearest", request({4, 4, 3, 2}, {6, 4}),
         [&](int c, int y, int x) { return pixel(4 + x / 2, 4 + y / 2, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Crop out = crop(images, {c.request});
        EXPECT_EQ(out.tensor.shape(),
                  nurlo::TensorShape({1, 3, c.request.targetSize.y, c.request.targetSize.x}));
        EXPECT_EQ(out.tensor.dataType(), nurlo::DataType::Float32);
        // The tensor has to start at the address held by memory: both describe one buffer, so the
        // tensor is usable only while that memory lives.
        EXPECT_EQ(out.tensor.buf(0), out.memory.get());
        expectItem(out, 0, c.expected);
    }
}

TEST_F(CropperTest, BilinearResizeMatchesOpenCV) {
    const std::vector<Image> images{patterned(40, 30, Format::R8G8B8)};
    CropDesc r = request({5, 4, 30, 20}, {12, 9});
    r.interpolation = cv::INTER_LINEAR;
    // cv::Mat takes rows before columns and has no constructor for const data, hence the cast; the
    // view is only read. No step is passed, so it relies on the packed rows of the pattern image.
    const cv::Mat view(30, 40, CV_8UC3, const_cast<void*>(images[0].getData()));
    cv::Mat reference;
    // Resizing the sub-view treats the rectangle as a whole image, so pixels just outside it do
    // not blend into the edges.
    cv::resize(view(cv::Rect(5, 4, 30, 20)), reference, cv::Size(12, 9), 0, 0, cv::INTER_LINEAR);

    expectItem(crop(images, {r}), 0,
               [&](int c, int y, int x) { return float(reference.at<cv::Vec3b>(y, x)[c]); });

    // The same request in interleaved layout yields bytes instead of floats, so it can be compared
    // with the OpenCV result in one block of 9 * 12 * 3 = 324 bytes.
    r.nhwc = true;
    const Crop bytes = crop(images, {r});
    EXPECT_EQ(bytes.tensor.shape(), nurlo::TensorShape({1, 9, 12, 3}));
    EXPECT_EQ(bytes.tensor.dataType(), nurlo::DataType::UInt8);
    EXPECT_EQ(bytes.tensor.format(), nurlo::TensorFormat::NHWC);
    EXPECT_EQ(std::memcmp(bytes.tensor.buf(0), reference.data, 9 * 12 * 3), 0);
}

TEST_F(CropperTest, FourChannelImagesLoseTheirFourthChannelInOrder) {
    // The expected channel c is source byte c, so blue stays first: the fourth byte is dropped and
    // the others are not swapped.
    const std::vector<Image> images{patterned(8, 8, Format::B8G8R8X8)};
    const Crop planar = crop(images, {request({1, 1, 4, 4}, {4, 4})});
    EXPECT_EQ(planar.tensor.shape(), nurlo::TensorShape({1, 3, 4, 4}));
    expectItem(planar, 0,
               [](int c, int y, int x) { return float(patternByte(1 + x, 1 + y, c, 1)); });

    const Crop interleaved = crop(images, {request({1, 1, 4, 4}, {4, 4}, 0, true)});
    const auto* bytes = static_cast<const unsigned char*>(interleaved.tensor.buf(0));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(bytes[(y * 4 + x) * 3 + c], patternByte(1 + x, 1 + y, c, 1));
            }
        }
    }
}

TEST_F(CropperTest, OneChannelImagesGiveOnePlane) {
    for (Format format : {Format::R8, Format::R16}) {
        const std::vector<Image> images{patterned(6, 6, format)};
        const Crop out = crop(images, {request({2, 1, 3, 3}, {3, 3})});
        EXPECT_EQ(out.tensor.shape(), nurlo::TensorShape({1, 1, 3, 3}));
        expectItem(out, 0, [&](int, int y, int x) {
            if (format == Format::R8) return float(patternByte(2 + x, 1 + y, 0, 1));
            // The shift binds before the OR, making byte 0 the low half. At x = 0, y = 0 the bytes
            // are 58 and 108, giving 58 + 108 * 256 = 27706, and a float holds 16-bit values
            // exactly.
            return float(patternByte(2 + x, 1 + y, 0, 1) | patternByte(2 + x, 1 + y, 1, 1) << 8);
        });
    }
}

TEST_F(CropperTest, MeanStdInPixelUnits) {
    const unsigned char pixels[] = {0, 255, 0, 255, 255, 0, 255, 0};
    const std::vector<Image> grey{Image(4, 2, Format::R8, pixels, Image::MemoryCPU, 0)};
    // Mean and std apply to values from 0 to 255, not to a 0 to 1 range: (0 - 127.5) / 127.5 is -1
    // and (255 - 127.5) / 127.5 is 1.
    const MeanStd half{{127.5f, 127.5f, 127.5f}, {127.5f, 127.5f, 127.5f}};
    expectItem(crop(grey, {request({0, 0, 4, 2}, {4, 2})}, half), 0,
               [&](int, int y, int x) { return pixels[y * 4 + x] == 0 ? -1.0f : 1.0f; });

    // Outside the image the zeros come out as -mean / std, per channel.
    const std::vector<Image> colour{patterned(8, 8, Format::R8G8B8)};
    const MeanStd perChannel{{10.0f, 20.0f, 30.0f}, {2.0f, 4.0f, 5.0f}};
    // Padding is normalised like real pixels: -10 / 2 = -5, -20 / 4 = -5 and -30 / 5 = -6.
    // Different values per channel would expose a mix-up between channels.
    const float zero[] = {-5.0f, -5.0f, -6.0f};
    expectItem(crop(colour, {request({-20, 0, 4, 4}, {4, 4})}, perChannel), 0,
               [&](int c, int, int) { return zero[c]; });
    const float scale[] = {1.0f / 2.0f, 1.0f / 4.0f, 1.0f / 5.0f};
    expectItem(crop(colour, {request({0, 0, 4, 4}, {4, 4})}, perChannel), 0,
               [&](int c, int y, int x) {
                   // Written as value * scale - mean * scale rather than (value - mean) / std,
                   // because near zero the two forms can round further apart than the 4 ULPs
                   // ASSERT_FLOAT_EQ accepts.
                   return float(patternByte(x, y, c, 1)) * scale[c] - perChannel.mean[c] * scale[c];
               });
}

TEST_F(CropperTest, RequestsPickTheirImagesAndSlots) {
    const std::vector<Image> images{patterned(10, 10, Format::R8G8B8, 1),
                                    patterned(10, 10, Format::R8G8B8, 2)};
    // The images alternate 0, 1, 0, so output that was grouped by image instead of kept in request
    // order would put wrong pixels into slots 1 and 2.
    const std::vector<CropDesc> requests{request({0, 0, 3, 3}, {3, 3}, 0),
                                         request({2, 2, 3, 3}, {3, 3}, 1),
                                         request({5, 1, 3, 3}, {3, 3}, 0)};
    const Crop out = crop(images, requests);
    EXPECT_EQ(out.tensor.shape(), nurlo::TensorShape({3, 3, 3, 3}));
    const int seeds[] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
        const Rect& r = requests[i].sourceRect;
        expectItem(out, i, [&](int c, int y, int x) {
            return float(patternByte(r.x + x, r.y + y, c, seeds[i]));
        });
    }
}

// These refusals must come out of the call itself. The future is never waited on, so an error
// delivered through it would count as no exception.
TEST_F(CropperTest, CallerThreadRefusals) {
    const std::vector<Image> colour{patterned(8, 8, Format::R8G8B8)};
    const std::vector<Image> mixed{patterned(8, 8, Format::R8G8B8), patterned(8, 8, Format::R8)};
    // NV21 takes 12 bits per pixel, so 8x8 pixels need 96 bytes.
    std::vector<unsigned char> yuv(8 * 8 * 3 / 2, 0);
    const std::vector<Image> withYuv{colour[0],
                                     Image(8, 8, Format::NV21, yuv.data(), Image::MemoryCPU, 0)};
    const Rect r{0, 0, 4, 4};
    struct Case {
        const char* name;
        const std::vector<Image>* images;
        std::vector<CropDesc> requests;
        const char* message;  // empty: any std::invalid_argument
    };
    const std::vector<Image> none;
    const std::vector<Image> empty{Image()};
    const std::vector<Image> emptyFirst{Image(), colour[0]};
    // An index of 1 is already outside when only one image is given. In the cases about a
    // differing size, layout, index or channel count the first request is valid, so the later ones
    // have to be checked against it as well.
    const Case cases[] = {
        {"NoRequests", &colour, {}, "Cropper: invalid tensorShape!"},
        {"ZeroTargetWidth", &colour, {request(r, {0, 4})}, "Cropper: invalid tensorShape!"},
        {"NegativeTargetHeight", &colour, {request(r, {4, -4})}, "Cropper: invalid tensorShape!"},
        {"FirstImageWithoutChannels",
         &empty,
         {request(r, {4, 4})},
         "Cropper: invalid tensorShape!"},
        // The first image decides the channel count, whatever the requests name.
        {"FirstImageWithoutChannelsOnly",
         &emptyFirst,
         {request(r, {4, 4}, 1)},
         "Cropper: invalid tensorShape!"},
        {"NoImages", &none, {request(r, {4, 4})}, "Cropper: invalid tensorShape!"},
        {"OtherTargetSize", &colour, {request(r, {4, 4}), request(r, {4, 5})}, ""},
        {"OtherLayout", &colour, {request(r, {4, 4}), request(r, {4, 4}, 0, true)}, ""},
        {"ImageIndexOutside", &colour, {request(r, {4, 4}), request(r, {4, 4}, 1)}, ""},
        {"OtherChannelCount", &mixed, {request(r, {4, 4}), request(r, {4, 4}, 1)}, ""},
        {"YuvImage", &withYuv, {request(r, {4, 4}, 1)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)Cropper::get(nurlo::DeviceClass::CPU)
                .padCropResizeAsync(*c.images, c.requests, std::nullopt, nullptr, -1);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // Tests whether the message has a first character; an empty one accepts any text, but
            // the exception type still has to match.
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }

    // The 240 bytes in the message are one crop of 3 channels, 5 rows and 4 columns at 4 bytes per
    // float.
    const std::vector<CropDesc> one{request(r, {4, 5})};
    nurlo::testing::refuseNextAllocate();
    try {
        (void)Cropper::get(nurlo::DeviceClass::CPU)
            .padCropResizeAsync(colour, one, std::nullopt, nullptr, -1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Cropper: failed to allocate runtime-managed memory! 240 bytes requested.");
    }
}

TEST_F(CropperTest, TaskFailuresGoIntoTheFuture) {
    const std::vector<Image> colour{patterned(8, 8, Format::R8G8B8)};
    const std::vector<Image> grey{patterned(8, 8, Format::R8)};
    CropDesc smallCanvas = request({0, 0, 4, 4}, {4, 4});
    // A 3x3 canvas cannot hold the 4x4 rectangle.
    smallCanvas.canvasSize = {3, 3};
    CropDesc farOffset = request({0, 0, 4, 4}, {4, 4});
    // Adding the width of 4 to this offset exceeds INT_MAX. A bounds check that summed them in int
    // could wrap to a negative number and seem to fit the canvas of 8.
    farOffset.canvasOffset = {INT_MAX - 2, 0};
    farOffset.canvasSize = {8, 8};
    struct Case {
        const char* name;
        const std::vector<Image>* images;
        CropDesc request;
    } cases[] = {
        {"CanvasTooSmall", &colour, smallCanvas},
        {"OffsetPastTheCanvas", &colour, farOffset},
        {"InterleavedGrey", &grey, request({0, 0, 4, 4}, {4, 4}, 0, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first request is valid and shares target size and layout with the second, so the
        // call itself is accepted and the failure comes from one task among several.
        const std::vector<CropDesc> requests{request({0, 0, 4, 4}, {4, 4}, 0, c.request.nhwc),
                                             c.request};
        auto future = Cropper::get(nurlo::DeviceClass::CPU)
                          .padCropResizeAsync(*c.images, requests, std::nullopt, nullptr, -1);
        EXPECT_NE(failureOf(std::move(future)), "no failure");
    }
    const std::vector<CropDesc> one{request({0, 0, 4, 4}, {4, 4})};
    // Even when the work cannot be queued, the call returns normally and the error travels through
    // the future, unlike the refused allocation, which throws.
    nurlo::testing::refuseNextPushAsync();
    EXPECT_EQ(failureOf(Cropper::get(nurlo::DeviceClass::CPU)
                            .padCropResizeAsync(colour, one, std::nullopt, nullptr, -1)),
              "Failed to push async function");
}

TEST_F(CropperTest, AFailedCallReturnsOnlyAfterEveryTaskHasEnded) {
    // The caller owns these pixels and frees them as soon as the call fails;
    // a task still reading them would be caught by the sanitizers. Every task
    // has real work, and the failing one comes first.
    for (int round = 0; round < 5; ++round) {
        auto pixels = std::make_unique<std::vector<unsigned char>>(640 * 480 * 3 + 32, 7);
        // Moves base up to the next multiple of 32. An address with remainder 8 moves by 24, and
        // an aligned one by 32 % 32 = 0; the shift is at most 31, which the 32 spare bytes cover.
        auto* base = pixels->data() + (32 - reinterpret_cast<uintptr_t>(pixels->data()) % 32) % 32;
        Image wrapped;
        ASSERT_TRUE(
            wrapped.create(640, 480, Format::R8G8B8, base, false, Image::MemoryCPU, 0).isOk());
        // The rectangle reaches 10 pixels past each side of the 640x480 image, so each valid task
        // both pads and shrinks.
        std::vector<CropDesc> requests(16, request({-10, -10, 660, 500}, {300, 200}));
        for (auto& r : requests) r.interpolation = cv::INTER_AREA;
        // Far smaller than the 660x500 rectangle, so this request fails while the other fifteen
        // are still valid.
        requests[0].canvasSize = {10, 10};
        {
            const std::vector<Image> images{wrapped};
            // Leaves the vector as the only holder in this function. It goes away with the block,
            // before the pixels are freed below.
            wrapped.release();
            auto future = Cropper::get(nurlo::DeviceClass::CPU)
                              .padCropResizeAsync(images, requests, std::nullopt, nullptr, -1);
            EXPECT_NE(failureOf(std::move(future)), "no failure");
        }
        // Has to follow the failed get() directly: waiting in between would give a leftover task
        // time to finish and hide the error. Repeating the round gives such a race more chances to
        // show.
        pixels.reset();
    }
}

TEST_F(CropperTest, CentralCrop) {
    const std::vector<Image> images{patterned(12, 12, Format::R8G8B8)};
    const std::vector<CropDesc> requests{request({0, 0, 7, 6}, {7, 6}),
                                         request({4, 5, 7, 6}, {7, 6})};
    const Crop source = crop(images, requests);
    const Cropper& cropper = Cropper::get(nurlo::DeviceClass::CPU);

    // A target equal to the crop size needs no work: the future is ready at once and hands back
    // the same memory, even though a MeanStd is passed.
    auto same = cropper.centralCropAsync(source, {7, 6}, MeanStd{}, nullptr, -1);
    ASSERT_TRUE(same.isReady());
    const Crop unchanged = same.get();
    EXPECT_EQ(unchanged.memory, source.memory);

    // The offset is (7/2 - 5/2, 6/2 - 4/2) = (1, 1) in integer division. A real crop gets a new
    // buffer, so the source can still be read for the comparison.
    const Crop inner = cropper.centralCropAsync(source, {5, 4}, std::nullopt, nullptr, -1).get();
    EXPECT_EQ(inner.tensor.shape(), nurlo::TensorShape({2, 3, 4, 5}));
    EXPECT_NE(inner.memory, source.memory);
    for (int i = 0; i < 2; ++i) {
        expectItem(inner, i, [&](int c, int y, int x) { return at(source, i, c, y + 1, x + 1); });
    }

    // Normalisation happens together with the cut, on the float values of the source: a std of 2
    // becomes a factor of 0.5.
    const MeanStd meanStd{{1.0f, 2.0f, 3.0f}, {2.0f, 2.0f, 2.0f}};
    const Crop normalised = cropper.centralCropAsync(source, {3, 2}, meanStd, nullptr, -1).get();
    // (7/2 - 3/2, 6/2 - 2/2) = (2, 2)
    for (int i = 0; i < 2; ++i) {
        expectItem(normalised, i, [&](int c, int y, int x) {
            return at(source, i, c, y + 2, x + 2) * 0.5f - meanStd.mean[c] * 0.5f;
        });
    }

    // A target of width 8 does not fit the 7 columns of the source, and this is reported through
    // the future. The interleaved byte crop below is refused on the call itself instead.
    EXPECT_NE(failureOf(cropper.centralCropAsync(source, {8, 4}, std::nullopt, nullptr, -1)),
              "no failure");
    const Crop bytes = crop(images, {request({0, 0, 4, 4}, {4, 4}, 0, true)});
    EXPECT_THROW((void)cropper.centralCropAsync(bytes, {2, 2}, std::nullopt, nullptr, -1),
                 std::invalid_argument);
}

TEST(CropperConversion, CvDataToTensorDataPlanes) {
    // Two rows of three pixels. Channel 0 holds x, channel 1 holds y and channel 2 holds 10 + x,
    // so swapped axes or planes show up; the 99 in the fourth channel must not appear in the
    // output.
    cv::Mat pixels(2, 3, CV_8UC4);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) pixels.at<cv::Vec4b>(y, x) = cv::Vec4b(x, y, 10 + x, 99);
    }
    // Three planes of six floats. The filler -1 cannot come from a byte, so an element left
    // unwritten is visible.
    std::vector<float> out(3 * 6, -1.0f);
    cvDataToTensorData<cv::Vec<unsigned char, 4>>(pixels, out.data(), std::nullopt);
    const std::vector<float> expected{0, 1, 2, 0, 1, 2, 0, 0, 0, 1, 1, 1, 10, 11, 12, 10, 11, 12};
    EXPECT_EQ(out, expected);

    const MeanStd meanStd{{1.0f, 0.0f, 10.0f}, {0.5f, 1.0f, 2.0f}};
    cvDataToTensorData<cv::Vec<unsigned char, 4>>(pixels, out.data(), meanStd);
    // Index 1 is x = 1 in plane 0, where a std of 0.5 gives a factor of 2. Index 6 + 4 is (1, 1)
    // in plane 1, left unchanged by mean 0 and std 1. Index 12 + 2 is x = 2 in plane 2, so (12 -
    // 10) / 2 = 1.
    EXPECT_FLOAT_EQ(out[1], (1.0f - 1.0f) * 2.0f);
    EXPECT_FLOAT_EQ(out[6 + 4], 1.0f);
    EXPECT_FLOAT_EQ(out[12 + 2], (12.0f - 10.0f) * 0.5f);
}

}  // namespace
}  // namespace tolm_internal
