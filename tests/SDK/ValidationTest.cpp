/*
 * Tests an input validator that answers bad input with an error code and a log line. Tests build
 * images, rectangles or detections, start a LogCapture, run one or more checks and compare the
 * code and the captured lines; the number of lines also shows where checking stopped. Single items
 * come first, in tables of named cases, then the batch forms, which share the constant kBatch, and
 * last the lists of detections per image and the bookkeeping call fillErrors(). Result lists start
 * out as Internal, a code that no check here is expected to give, so a slot left unwritten stands
 * out.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "SDK/Validation.h"
#include "support/LogCapture.h"

namespace tolm_internal {
namespace {

using tolm::Detection;
using tolm::Format;
using tolm::Image;
using tolm::Rect;
using tolm::TOLMError;
using Errors = std::vector<tolm::Result<TOLMError>>;
using EyesRects = tolm::EyeCropper::EyesRects;

// The parameter records below print as their case names (gtest would print
// them as raw bytes, in every test name).

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// R8G8B8 is the default because the format lists used by most tests accept it: a case that names
// no format gets past the format check and can fail on what it is about.
Image makeImage(int width, int height, Format format = Format::R8G8B8) {
    return Image(width, height, format, Image::MemoryResidence::MemoryCPU, 0);
}

// The defaults describe a detection that passes the field checks: a score above 0 and a recorded
// size of 640x480, equal to the image in DetectionCheckTest. A case then changes just the field it
// is about.
Detection makeDetection(float x, float y, float w, float h, int imageWidth = 640,
                        int imageHeight = 480, float score = 0.9f) {
    Detection d;
    d.rect = {x, y, w, h};
    d.imageWidth = imageWidth;
    d.imageHeight = imageHeight;
    d.score = score;
    return d;
}

std::vector<TOLMError> codes(const Errors& errors) {
    std::vector<TOLMError> out;
    for (const auto& e : errors) out.push_back(e.getError());
    return out;
}

// --- single images ---------------------------------------------------------------

struct ImageCase {
    // Also becomes the suffix of the gtest name, so it must be unique in its table and contain
    // only letters, digits and underscores.
    const char* name;
    // Validator and image are given as factories: the test calls them after its LogCapture exists,
    // so a line logged while they are built would be counted too.
    std::function<Validation()> validator;
    std::function<Image()> image;
    std::vector<Format> formats;
    TOLMError expected;
    std::string message;  // empty: nothing logged
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ImageCase.
// Elsewhere it would be passed over without an error.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageCheckTest : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageCheckTest, CodeAndMessage) {
    const ImageCase& c = GetParam();
    korvane_test::LogCapture log;
    const Image image = c.image();
    EXPECT_EQ(c.validator().checkInput(image, tolm::Span<const Format>(c.formats), 3), c.expected);
    if (c.message.empty()) {
        EXPECT_TRUE(log.snapshot().empty());
    } else {
        // Exactly one line means that checking stopped at the first fault. The assertion is fatal
        // because the next one reads element 0 when it fails.
        ASSERT_EQ(log.snapshot().size(), 1u);
        EXPECT_EQ(log.count("[Error] " + c.message + "\n"), 1u) << log.snapshot()[0].text;
    }
}

const auto kFace = [] { return Validation("Test", tolm::DescriptorType::Face); };
const auto kHuman = [] { return Validation("Test", tolm::DescriptorType::Human); };
// Two zeros mean that no size is required. The size is compared only if both numbers are set, so
// Validation("Test", 250, 0) accepts a 7x3 image.
const auto kAnySize = [] { return Validation("Test", 0, 0); };
const std::vector<Format> kRGB{Format::R8G8B8};

// The cases pin the order of the checks: empty image, then format, then size. FormatBeforeSize
// breaks two rules at once, with 8x8 against 250x250 and R8 against R8G8B8, and must report the
// format. The messages print the format as a number (B8G8R8 as 3, R8G8B8 as 4, R8 as 5), so
// renumbering the enum would break these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCheckTest,
    testing::Values(
        ImageCase{"FaceWarp", kFace, [] { return makeImage(250, 250); }, kRGB, TOLMError::Ok, ""},
        ImageCase{"FaceWarpWrongSize", kFace, [] { return makeImage(251, 250); }, kRGB,
                  TOLMError::InvalidImageSize,
                  "[Test] Wrong image size (251x250); should be (250x250)."},
        ImageCase{"HumanWarp", kHuman, [] { return makeImage(128, 256); }, kRGB, TOLMError::Ok, ""},
        ImageCase{"HumanWarpWrongSize", kHuman, [] { return makeImage(250, 250); }, kRGB,
                  TOLMError::InvalidImageSize,
                  "[Test] Wrong image size (250x250); should be (128x256)."},
        ImageCase{"AnySize", kAnySize, [] { return makeImage(7, 3); }, kRGB, TOLMError::Ok, ""},
        ImageCase{"OneRequiredValueZeroAcceptsAnySize", [] { return Validation("Test", 250, 0); },
                  [] { return makeImage(7, 3); }, kRGB, TOLMError::Ok, ""},
        ImageCase{"EmptyImage", kAnySize, [] { return Image(); }, kRGB, TOLMError::InvalidImage,
                  "[Test] Image 3 is invalid."},
        ImageCase{"EmptyBeforeWrongSize", kFace, [] { return Image(); }, kRGB,
                  TOLMError::InvalidImage, "[Test] Image 3 is invalid."},
        ImageCase{"FormatNotListed", kAnySize, [] { return makeImage(8, 8, Format::B8G8R8); }, kRGB,
                  TOLMError::InvalidImageFormat, "[Test] Image 3 format is invalid: 3."},
        ImageCase{"EmptyListAcceptsNone",
                  kAnySize,
                  [] { return makeImage(8, 8); },
                  {},
                  TOLMError::InvalidImageFormat,
                  "[Test] Image 3 format is invalid: 4."},
        ImageCase{"FormatBeforeSize", kFace, [] { return makeImage(8, 8, Format::R8); }, kRGB,
                  TOLMError::InvalidImageFormat, "[Test] Image 3 format is invalid: 5."},
        ImageCase{"SecondListedFormat",
                  kAnySize,
                  [] { return makeImage(8, 8, Format::R16); },
                  {Format::R8, Format::R16},
                  TOLMError::Ok,
                  ""}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

TEST(Validation, TakesBracedFormatLists) {
    const Image image = makeImage(4, 4, Format::IR_X8X8X8);
    const Validation v("Test", 0, 0);
    // A list written in braces lives until the end of the call expression. The validator may read
    // it during the check but must not keep a view of it.
    EXPECT_EQ(v.checkInput(image, {Format::R8, Format::IR_X8X8X8}, 0), TOLMError::Ok);
    korvane_test::LogCapture log;
    // An empty list accepts no format at all; it does not switch the format check off.
    EXPECT_EQ(v.checkInput(image, {}, 0), TOLMError::InvalidImageFormat);
}

// --- rectangles ----------------------------------------------------------------

struct RectCase {
    const char* name;
    Rect rect;
    TOLMError expected;
    // Use "" for a case that logs nothing, not a null pointer: the test reads the first character
    // without a null check.
    const char* message;
};

void PrintTo(const RectCase& c, std::ostream* os) { *os << c.name; }

class RectCheckTest : public testing::TestWithParam<RectCase> {};

TEST_P(RectCheckTest, AgainstA640x480Image) {
    const RectCase& c = GetParam();
    korvane_test::LogCapture log;
    const Image image = makeImage(640, 480);
    const Validation v("Test", 0, 0);
    // Runs the rectangle check alone and then as part of the full image check, with the same code
    // expected from both. That is why a failing case must log its message twice.
    EXPECT_EQ(v.checkInputRect(image, c.rect, 5), c.expected);
    EXPECT_EQ(v.checkInput(image, c.rect, {Format::R8G8B8}, 5), c.expected);
    if (*c.message) {
        EXPECT_EQ(log.count(c.message), 2u);
    } else {
        EXPECT_TRUE(log.snapshot().empty());
    }
}

// The right and bottom edges are exclusive ends: 0 + 640 fits, 1 + 640 = 641 does not. A size of
// zero or less is "invalid", a box with a real size that leaves the image is "out of bounds". In
// HugeXWraps the end is 2147483642 + 10 = 2147483652, which wraps to -2147483644 in 32 bits and
// would look smaller than 640, so the check can't rest on a plain int sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectCheckTest,
    testing::Values(
        RectCase{"WholeImage", {0, 0, 640, 480}, TOLMError::Ok, ""},
        RectCase{"Inside", {10, 20, 30, 40}, TOLMError::Ok, ""},
        RectCase{"PastRightEdge",
                 {1, 0, 640, 480},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."},
        RectCase{"PastBottomEdge",
                 {0, 1, 640, 480},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."},
        RectCase{"NegativeX",
                 {-1, 0, 10, 10},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."},
        RectCase{"NegativeY",
                 {0, -1, 10, 10},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."},
        RectCase{"ZeroWidth", {0, 0, 0, 10}, TOLMError::InvalidRect, "[Test] Rect 5 is invalid."},
        RectCase{
            "NegativeHeight", {0, 0, 10, -1}, TOLMError::InvalidRect, "[Test] Rect 5 is invalid."},
        // x + width wraps around in 32 bits; the rectangle is far outside.
        RectCase{"HugeXWraps",
                 {INT_MAX - 5, 0, 10, 10},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."},
        RectCase{"HugeHeightWraps",
                 {0, 10, 10, INT_MAX},
                 TOLMError::InvalidRect,
                 "[Test] Rect 5 is out of bounds."}),
    [](const testing::TestParamInfo<RectCase>& info) { return info.param.name; });

// Image and rectangle are both bad. The image's code and a single log line show that the rectangle
// is not looked at once the image has failed.
TEST(Validation, ImageBeforeRectangle) {
    korvane_test::LogCapture log;
    const Validation v("Test", 0, 0);
    EXPECT_EQ(v.checkInput(Image(), Rect{0, 0, 0, 0}, {Format::R8G8B8}, 1),
              TOLMError::InvalidImage);
    EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST(Validation, EyeRectanglesRightEyeFirst) {
    const Image image = makeImage(250, 250);
    const Validation v("Test", tolm::DescriptorType::Face);
    // outside ends at 240 + 20 = 260, past the 250 pixels of the image, while empty has no size.
    // Their messages differ, which is how the test tells which eye was examined.
    const Rect good{87, 109, 26, 21}, outside{240, 0, 20, 20}, empty{};
    // The second member of EyesRects is checked first: {empty, outside} reports "out of bounds",
    // the fault of the second, and {outside, empty} reports "invalid". The first member is reached
    // once the second has passed, as {outside, good} shows.
    struct Case {
        EyesRects eyes;
        TOLMError expected;
        const char* message;
    } cases[] = {
        {{good, good}, TOLMError::Ok, nullptr},
        {{empty, outside}, TOLMError::InvalidRect, "[Test] Rect 4 is out of bounds."},
        {{outside, empty}, TOLMError::InvalidRect, "[Test] Rect 4 is invalid."},
        {{outside, good}, TOLMError::InvalidRect, "[Test] Rect 4 is out of bounds."},
    };
    for (const Case& c : cases) {
        korvane_test::LogCapture log;
        EXPECT_EQ(v.checkInput(image, c.eyes, {Format::R8G8B8}, 4), c.expected);
        ASSERT_EQ(log.snapshot().size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(log.count(c.message), 1u) << log.snapshot()[0].text;
        }
    }
    korvane_test::LogCapture log;
    // Both eyes are empty, yet the size code comes back: the image is checked in full, its size
    // included, before the eyes.
    EXPECT_EQ(v.checkInput(makeImage(251, 250), EyesRects{empty, empty}, {Format::R8G8B8}, 4),
              TOLMError::InvalidImageSize);
}

// --- detections ---------------------------------------------------------------

struct DetectionCase {
    const char* name;
    // Carries the size of the image it was recorded in, which need not be the 640x480 of the image
    // under test. The box is clipped to the recorded size first, and what remains has to overlap
    // the real image.
    Detection detection;
    bool validImage;
    TOLMError expected;
    const char* message;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class DetectionCheckTest : public testing::TestWithParam<DetectionCase> {};

// The order is detection fields, then image, then clipped box. ScoreZeroBeforeImage fails on both
// of the first two and must report the detection; a sound detection with an empty image reports
// the image. NaN and infinity in the box are rejected, but a NaN score passes, so the score can't
// be put through the same finite test.
TEST_P(DetectionCheckTest, AgainstA640x480Image) {
    const DetectionCase& c = GetParam();
    korvane_test::LogCapture log;
    const Image image = c.validImage ? makeImage(640, 480) : Image();
    EXPECT_EQ(Validation("Test", 0, 0).checkInput(image, c.detection, {Format::R8G8B8}, 2),
              c.expected);
    ASSERT_EQ(log.snapshot().size(), *c.message ? 1u : 0u);
    if (*c.message) {
        EXPECT_EQ(log.count(c.message), 1u) << log.snapshot()[0].text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionCheckTest,
    testing::Values(
        DetectionCase{"Inside", makeDetection(10, 10, 100, 100), true, TOLMError::Ok, ""},
        DetectionCase{"ScoreZeroBeforeImage", makeDetection(10, 10, 100, 100, 640, 480, 0.0f),
                      false, TOLMError::InvalidDetection,
                      "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NaNScorePasses", makeDetection(10, 10, 100, 100, 640, 480, kNaN), true,
                      TOLMError::Ok, ""},
        DetectionCase{"ZeroWidth", makeDetection(10, 10, 0, 100), true, TOLMError::InvalidDetection,
                      "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NegativeHeight", makeDetection(10, 10, 10, -1), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NoRecordedWidth", makeDetection(10, 10, 10, 10, 0, 480), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NoRecordedHeight", makeDetection(10, 10, 10, 10, 640, 0), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NaNWidth", makeDetection(10, 10, kNaN, 10), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"NaNX", makeDetection(kNaN, 10, 10, 10), true, TOLMError::InvalidDetection,
                      "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"InfiniteHeight", makeDetection(10, 10, 10, kInf), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"MinusInfiniteY", makeDetection(10, -kInf, 10, 10), true,
                      TOLMError::InvalidDetection, "[Test] Invalid detection! Image index: 2"},
        DetectionCase{"ValidDetectionInvalidImage", makeDetection(10, 10, 100, 100), false,
                      TOLMError::InvalidImage, "[Test] Image 2 is invalid."},
        DetectionCase{"ReachesPastImageAndIsClipped", makeDetection(600, 400, 100, 100), true,
                      TOLMError::Ok, ""},
        // 639.5 to 640 after clipping: positive, but no whole pixel.
        DetectionCase{"ClippedToLessThanAPixel", makeDetection(639.5f, 10, 100, 10), true,
                      TOLMError::InvalidRect, "[Test] Rect 2 is invalid."},
        DetectionCase{"ReachesPastTopLeft", makeDetection(-50, -50, 60, 60), true, TOLMError::Ok,
                      ""},
        DetectionCase{"WhollyRightOfRecordedImage", makeDetection(700, 10, 100, 100), true,
                      TOLMError::InvalidRect, "[Test] Rect 2 is invalid."},
        DetectionCase{"HugeCoordinate", makeDetection(1e30f, 10, 100, 100), true,
                      TOLMError::InvalidRect, "[Test] Rect 2 is invalid."},
        DetectionCase{"HugeNegativeCoordinateHugeWidth", makeDetection(-1e30f, 10, 3e30f, 10), true,
                      TOLMError::Ok, ""},
        // Recorded in a larger image than the one checked: the clipped box must
        // still overlap the real image by one pixel.
        DetectionCase{"OnePixelOverlap", makeDetection(639.5f, 10, 100, 10, 1280, 960), true,
                      TOLMError::Ok, ""},
        DetectionCase{"NoOverlapWithRealImage", makeDetection(640, 10, 100, 10, 1280, 960), true,
                      TOLMError::InvalidRect, "[Test] Rect 2 is invalid."},
        DetectionCase{"RecordedSizeBeyondFloatPrecision",
                      makeDetection(0, 0, 3e9f, 10, INT_MAX, INT_MAX), true, TOLMError::Ok, ""}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

// --- device id ------------------------------------------------------------------

TEST(Validation, GpuDeviceIdRange) {
    const Validation v("Test", 0, 0);
    // Probes both ends of the range -1 to 15 and the first number beyond each. The range applies
    // to DeviceClass::GPU: CPU with 16 and GPU_INT8 with -2 must pass without a log line.
    struct Case {
        nurlo::DeviceClass deviceClass;
        int deviceId;
        TOLMError expected;
    } cases[] = {
        {nurlo::DeviceClass::GPU, -1, TOLMError::Ok},
        {nurlo::DeviceClass::GPU, 15, TOLMError::Ok},
        {nurlo::DeviceClass::GPU, 16, TOLMError::InvalidInput},
        {nurlo::DeviceClass::GPU, -2, TOLMError::InvalidInput},
        {nurlo::DeviceClass::CPU, 16, TOLMError::Ok},
        {nurlo::DeviceClass::GPU_INT8, -2, TOLMError::Ok},
    };
    for (const Case& c : cases) {
        korvane_test::LogCapture log;
        nurlo::runtime::LaunchOptions options;
        options.deviceId = c.deviceId;
        EXPECT_EQ(v.checkInputs(c.deviceClass, options), c.expected) << c.deviceId;
        if (c.expected == TOLMError::Ok) {
            EXPECT_TRUE(log.snapshot().empty());
        } else {
            EXPECT_EQ(log.count("[Test] - The value '" + std::to_string(c.deviceId) +
                                "' is forbidden! Available values for GpuDevice are in the range "
                                "[-1, 15]."),
                      1u);
        }
    }
}

// --- batches with one item per image ----------------------------------------------

// Runs one batch form over `images` with good second items, or second items of
// `itemCount` when that is not the image count.
using BatchForm = std::function<TOLMError(const Validation&, tolm::Span<const Image>,
                                          uint32_t itemCount, tolm::Span<tolm::Result<TOLMError>>)>;

struct BatchFormCase {
    const char* name;
    BatchForm run;
};

void PrintTo(const BatchFormCase& c, std::ostream* os) { *os << c.name; }

class BatchFormTest : public testing::TestWithParam<BatchFormCase> {};

// No required size, so the small 8x8 images of the batch tests pass the size check.
const Validation kBatch("Test", 0, 0);

// Five overloads go through the same tests. The second items fit an 8x8 image, so a failure comes
// from the images or the span sizes and not from the items. They are local to the lambda and
// outlive the call that views them.
INSTANTIATE_TEST_SUITE_P(
    Forms, BatchFormTest,
    testing::Values(
        BatchFormCase{"Images",
                      [](const Validation& v, tolm::Span<const Image> images, uint32_t,
                         tolm::Span<tolm::Result<TOLMError>> errors) {
                          return v.checkInputs(images, {Format::R8G8B8}, errors);
                      }},
        BatchFormCase{"Rects",
                      [](const Validation& v, tolm::Span<const Image> images, uint32_t n,
                         tolm::Span<tolm::Result<TOLMError>> errors) {
                          std::vector<Rect> rects(n, Rect{0, 0, 8, 8});
                          return v.checkInputs(images, tolm::Span<const Rect>(rects),
                                               {Format::R8G8B8}, errors);
                      }},
        BatchFormCase{"RectsWithCount",
                      [](const Validation& v, tolm::Span<const Image> images, uint32_t n,
                         tolm::Span<tolm::Result<TOLMError>> errors) {
                          std::vector<Rect> rects(n, Rect{0, 0, 8, 8});
                          // The extra 1 is a valid number of detections per image, so this form
                          // has to behave like the one without it. DetectionCountAfterTheItems
                          // covers other numbers.
                          return v.checkInputs(images, tolm::Span<const Rect>(rects),
                                               {Format::R8G8B8}, 1, errors);
                      }},
        BatchFormCase{"Eyes",
                      [](const Validation& v, tolm::Span<const Image> images, uint32_t n,
                         tolm::Span<tolm::Result<TOLMError>> errors) {
                          std::vector<EyesRects> eyes(n, EyesRects{{0, 0, 4, 4}, {4, 4, 4, 4}});
                          return v.checkInputs(images, tolm::Span<const EyesRects>(eyes),
                                               {Format::R8G8B8}, errors);
                      }},
        BatchFormCase{"Detections",
                      [](const Validation& v, tolm::Span<const Image> images, uint32_t n,
                         tolm::Span<tolm::Result<TOLMError>> errors) {
                          std::vector<Detection> detections(n, makeDetection(1, 1, 4, 4, 8, 8));
                          return v.checkInputs(images, tolm::Span<const Detection>(detections),
                                               {Format::R8G8B8}, errors);
                      }}),
    [](const testing::TestParamInfo<BatchFormCase>& info) { return info.param.name; });

TEST_P(BatchFormTest, StopsAtFirstFailureWithoutResults) {
    // Images 1 and 2 are both empty, but without a result span there is nowhere to record a second
    // fault, so the check stops at image 1 and logs one line. The batch answers ValidationFailed;
    // the item's own code, InvalidImage, is not passed on.
    const std::vector<Image> images{makeImage(8, 8), Image(), Image()};
    korvane_test::LogCapture log;
    EXPECT_EQ(GetParam().run(kBatch, images, 3, {}), TOLMError::ValidationFailed);
    EXPECT_EQ(log.snapshot().size(), 1u);
    EXPECT_EQ(log.count("[Test] Image 1 is invalid."), 1u);
}

TEST_P(BatchFormTest, FillsEveryResult) {
    const std::vector<Image> images{makeImage(8, 8), Image(), makeImage(8, 8)};
    // With a result span the check goes on past a failure: slot 2 must change from Internal to Ok
    // although item 1 failed.
    Errors errors(3, TOLMError::Internal);
    korvane_test::LogCapture log;
    EXPECT_EQ(GetParam().run(kBatch, images, 3, errors), TOLMError::ValidationFailed);
    EXPECT_EQ(codes(errors),
              (std::vector<TOLMError>{TOLMError::Ok, TOLMError::InvalidImage, TOLMError::Ok}));

    const std::vector<Image> good{makeImage(8, 8), makeImage(8, 8)};
    Errors two(2, TOLMError::Internal);
    EXPECT_EQ(GetParam().run(kBatch, good, 2, two), TOLMError::Ok);
    EXPECT_EQ(codes(two), (std::vector<TOLMError>{TOLMError::Ok, TOLMError::Ok}));
    // An empty result span means that no results are wanted; it does not count as a size mismatch.
    EXPECT_EQ(GetParam().run(kBatch, good, 2, {}), TOLMError::Ok);
}

TEST_P(BatchFormTest, SpanSizes) {
    const std::vector<Image> two{makeImage(8, 8), makeImage(8, 8)};
    const std::vector<Image> none;
    // The result span must be as long as the image span, neither longer nor shorter. Emptiness is
    // tested before the sizes are compared: no images with two result slots is reported as an
    // empty span. A case with two images and no slots would not belong here, as it asks for a run
    // without results.
    struct Case {
        const std::vector<Image>* images;
        uint32_t items;
        uint32_t errors;
        const char* message;
    } cases[] = {
        {&two, 2, 3, "[Test] Input spans must be of the same size!"},
        {&two, 2, 1, "[Test] Input spans must be of the same size!"},
        {&none, 0, 0, "[Test] one of the input spans was empty!"},
        {&none, 0, 2, "[Test] one of the input spans was empty!"},
    };
    for (const Case& c : cases) {
        korvane_test::LogCapture log;
        Errors errors(c.errors, TOLMError::Internal);
        EXPECT_EQ(GetParam().run(kBatch, *c.images, c.items, errors), TOLMError::InvalidSpanSize);
        EXPECT_EQ(log.snapshot().size(), 1u);
        EXPECT_EQ(log.count(c.message), 1u);
        // No item was examined.
        for (const auto& e : errors) EXPECT_EQ(e, TOLMError::Internal);
    }
}

TEST(Validation, SecondSpanOfAnotherSize) {
    const std::vector<Image> images{makeImage(8, 8), makeImage(8, 8)};
    const std::vector<Rect> rects(3, Rect{0, 0, 1, 1});
    // Two images meet three, one and no second items. Even the empty list of detections gives the
    // "same size" message, because the images are there; the "empty" message appears in SpanSizes,
    // where there are no images.
    const std::vector<EyesRects> eyes(1);
    const std::vector<Detection> detections;
    korvane_test::LogCapture log;
    EXPECT_EQ(kBatch.checkInputs(images, tolm::Span<const Rect>(rects), {Format::R8G8B8}, {}),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(kBatch.checkInputs(images, tolm::Span<const Rect>(rects), {Format::R8G8B8}, 1, {}),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(kBatch.checkInputs(images, tolm::Span<const EyesRects>(eyes), {Format::R8G8B8}, {}),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(
        kBatch.checkInputs(images, tolm::Span<const Detection>(detections), {Format::R8G8B8}, {}),
        TOLMError::InvalidSpanSize);
    EXPECT_EQ(log.count("[Test] Input spans must be of the same size!"), 4u);
}

TEST(Validation, DetectionCountAfterTheItems) {
    const std::vector<Image> images{makeImage(8, 8)};
    // The bad rectangle is 9 wide in an 8-pixel image. Paired with a count of 0 it gives
    // ValidationFailed and no message about the count, so the items are examined first and the
    // count only after they have passed. A count below 1 is refused.
    const std::vector<Rect> good{{0, 0, 8, 8}}, bad{{0, 0, 9, 8}};
    struct Case {
        const std::vector<Rect>* rects;
        int count;
        TOLMError expected;
        size_t countMessages;
    } cases[] = {
        {&good, 1, TOLMError::Ok, 0},
        {&good, 0, TOLMError::InvalidInput, 1},
        {&good, -3, TOLMError::InvalidInput, 1},
        {&bad, 0, TOLMError::ValidationFailed, 0},
    };
    for (const Case& c : cases) {
        korvane_test::LogCapture log;
        EXPECT_EQ(kBatch.checkInputs(images, tolm::Span<const Rect>(*c.rects), {Format::R8G8B8},
                                     c.count, {}),
                  c.expected);
        EXPECT_EQ(
            log.count("[Test] Invalid detection per image count " + std::to_string(c.count) + "!"),
            c.countMessages);
    }
}

// --- lists of detections per image -------------------------------------------------

using DetectionLists = std::vector<std::vector<Detection>>;

// Runs the list form; with `withErrors` every list gets a result list of its
// own size (or of `errorSizes` when given) and the codes come back in `out`.
TOLMError runLists(const std::vector<Image>& images, const DetectionLists& lists, bool withErrors,
                   std::vector<std::vector<TOLMError>>* out = nullptr,
                   std::vector<size_t> errorSizes = {}) {
    std::vector<tolm::Span<const Detection>> spans;
    for (const auto& l : lists) spans.emplace_back(l.data(), static_cast<uint32_t>(l.size()));
    std::vector<Errors> storage;
    std::vector<tolm::Span<tolm::Result<TOLMError>>> errorSpans;
    if (withErrors) {
        for (size_t i = 0; i < lists.size(); ++i) {
            // errorSizes lets a test ask for result lists of the wrong length. It is indexed by
            // list, so when given it needs at least as many numbers as there are lists.
            storage.emplace_back(errorSizes.empty() ? lists[i].size() : errorSizes[i],
                                 TOLMError::Internal);
        }
        // The spans are taken in a second pass, once storage has stopped growing, so they do not
        // depend on what a reallocation does to the inner lists.
        for (auto& e : storage) errorSpans.emplace_back(e);
    }
    // Without results errorSpans is empty, which selects the form that stops at the first failure.
    const TOLMError result =
        kBatch.checkInputs(images, tolm::Span<const tolm::Span<const Detection>>(spans),
                           {Format::R8G8B8}, tolm::Span<const Validation::Errors>(errorSpans));
    if (out) {
        out->clear();
        for (const auto& e : storage) out->push_back(codes(e));
    }
    return result;
}

// With one detection in total the caller gets that item's own code instead of ValidationFailed,
// with or without a result list. The box from 70 to 80 lies right of the 64-pixel image and gives
// InvalidRect; an empty image and a NaN height keep their codes as well.
TEST(ValidationDetectionLists, SingleDetectionKeepsItsOwnCode) {
    const std::vector<Image> images{makeImage(64, 64)};
    const DetectionLists outside{{makeDetection(70, 0, 10, 10, 64, 64)}};
    korvane_test::LogCapture log;
    EXPECT_EQ(runLists(images, outside, false), TOLMError::InvalidRect);
    std::vector<std::vector<TOLMError>> out;
    EXPECT_EQ(runLists(images, outside, true, &out), TOLMError::InvalidRect);
    EXPECT_EQ(out, (std::vector<std::vector<TOLMError>>{{TOLMError::InvalidRect}}));
    EXPECT_EQ(runLists({Image()}, {{makeDetection(0, 0, 10, 10, 64, 64)}}, false),
              TOLMError::InvalidImage);
    EXPECT_EQ(runLists(images, {{makeDetection(0, 0, 10, kNaN, 64, 64)}}, false),
              TOLMError::InvalidDetection);
}

TEST(ValidationDetectionLists, SeveralItemsGiveValidationFailed) {
    const std::vector<Image> images{makeImage(64, 64), makeImage(64, 64)};
    const Detection good = makeDetection(0, 0, 10, 10, 64, 64);
    const Detection outside = makeDetection(70, 0, 10, 10, 64, 64);
    // Four detections, of which the middle one of the second list fails. Without results the run
    // ends there after one log line; with results the detection behind it is still examined and
    // set to Ok.
    const DetectionLists lists{{good}, {good, outside, good}};
    korvane_test::LogCapture log;
    EXPECT_EQ(runLists(images, lists, false), TOLMError::ValidationFailed);
    EXPECT_EQ(log.snapshot().size(), 1u);
    // The image's index is printed.
    EXPECT_EQ(log.count("[Test] Rect 1 is invalid."), 1u);

    std::vector<std::vector<TOLMError>> out;
    EXPECT_EQ(runLists(images, lists, true, &out), TOLMError::ValidationFailed);
    EXPECT_EQ(out, (std::vector<std::vector<TOLMError>>{
                       {TOLMError::Ok}, {TOLMError::Ok, TOLMError::InvalidRect, TOLMError::Ok}}));

    // One image is enough for the general code: what counts is the number of detections, here two,
    // not the number of images.
    EXPECT_EQ(runLists({images[0]}, {{good, outside}}, false), TOLMError::ValidationFailed);
    EXPECT_EQ(runLists(images, {{good}, {good, good}}, true, &out), TOLMError::Ok);
}

TEST(ValidationDetectionLists, OnlyTheOverlapIsTested) {
    // Score 0 and a negative width are not looked at here: only whether the
    // clipped box covers a pixel of the image.
    const std::vector<Image> images{makeImage(64, 64)};
    korvane_test::LogCapture log;
    // The form with one detection per image refuses score 0 as InvalidDetection; the list form
    // accepts it.
    EXPECT_EQ(runLists(images, {{makeDetection(0, 0, 10, 10, 64, 64, 0.0f)}}, false),
              TOLMError::Ok);
    // A box from 10 to 5 covers no pixel, so it fails as InvalidRect, where the form with one
    // detection per image gives InvalidDetection for a size that is not positive.
    EXPECT_EQ(runLists(images, {{makeDetection(10, 0, -5, 10, 64, 64)}}, false),
              TOLMError::InvalidRect);
}

TEST(ValidationDetectionLists, EmptyListsAndSpanSizes) {
    // The first image is empty on purpose: if it were checked, the run below could not return Ok.
    const std::vector<Image> images{Image(), makeImage(64, 64)};
    const Detection good = makeDetection(0, 0, 10, 10, 64, 64);
    korvane_test::LogCapture log;
    // Without results an image without detections is skipped, unchecked.
    EXPECT_EQ(runLists(images, {{}, {good}}, false), TOLMError::Ok);
    EXPECT_TRUE(log.snapshot().empty());

    // Same input, but now the first image has a result list of length 0, and an empty inner list
    // is an error once results are asked for.
    EXPECT_EQ(runLists(images, {{}, {good}}, true), TOLMError::InvalidSpanSize);
    EXPECT_EQ(log.count("[Test] one of the input spans was empty!"), 1u);
    (void)log.take();
    // Two detections with one result slot. The capture was emptied just before, so the count that
    // follows covers this call alone.
    EXPECT_EQ(runLists({images[1]}, {{good, good}}, true, nullptr, {1}),
              TOLMError::InvalidSpanSize);
    EXPECT_EQ(log.count("[Test] Input spans must be of the same size!"), 1u);
    (void)log.take();
    // The outer spans obey the same rules as in the other batch forms: two images with one list
    // differ in size, and no images with no lists is an empty input.
    EXPECT_EQ(runLists(images, {{good}}, false), TOLMError::InvalidSpanSize);
    EXPECT_EQ(runLists({}, {}, false), TOLMError::InvalidSpanSize);
    EXPECT_EQ(log.count("[Test] Input spans must be of the same size!"), 1u);
    EXPECT_EQ(log.count("[Test] one of the input spans was empty!"), 1u);
}

// fillErrors() records the outcome of one item and tells the batch loop whether to go on. Without
// a result span an Ok returns true and a failure returns false, which ends the run. With a span
// the code is written to the item's slot and true comes back even for a failure. In both modes a
// failure is also stored in the last argument.
TEST(Validation, FillErrors) {
    const Validation v("Test", 0, 0);
    TOLMError failure = TOLMError::Ok;
    Validation::Errors none;
    EXPECT_TRUE(v.fillErrors(0, TOLMError::Ok, none, failure));
    EXPECT_EQ(failure, TOLMError::Ok);
    EXPECT_FALSE(v.fillErrors(0, TOLMError::InvalidRect, none, failure));
    EXPECT_EQ(failure, TOLMError::InvalidRect);

    Errors storage(2, TOLMError::Internal);
    Validation::Errors errors(storage);
    EXPECT_TRUE(v.fillErrors(1, TOLMError::InvalidImage, errors, failure));
    EXPECT_EQ(failure, TOLMError::InvalidImage);
    // A later Ok must not wipe out the recorded failure, or a batch whose last item is good would
    // be reported as passed.
    EXPECT_TRUE(v.fillErrors(0, TOLMError::Ok, errors, failure));
    EXPECT_EQ(codes(storage), (std::vector<TOLMError>{TOLMError::Ok, TOLMError::InvalidImage}));
    EXPECT_EQ(failure, TOLMError::InvalidImage);
}

}  // namespace
}  // namespace tolm_internal
