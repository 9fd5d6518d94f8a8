/*
 * Pins down the eye rectangles cut from a 250x250 warp, and the error lines logged when a
 * rectangle cannot be formed. Three tables of cases drive the tests: five landmarks, 68 landmarks,
 * and images of the wrong size or format. A test opens the log capture, calls the cropper and
 * hands both to expectCrop, which compares the two rectangles and the exact lines. An eye that
 * fails gives a zero rectangle and at least one line.
 */
#include <gtest/gtest.h>
#include <tolm/EyeCropper.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/Printers.h"

using tolm::EyeCropper;
using tolm::Format;
using tolm::Image;
using tolm::Landmarks5;
using tolm::Landmarks68;
using tolm::Rect;
using tolm::Vector2;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const Rect kZero{0, 0, 0, 0};

// The numbers are the coordinates after clamping to 0..249, so an eye far to the right shows
// x1=249 x2=249 and not its real position.
std::string coordsLine(int x1, int x2, int y1, int y2) {
    return "Failed to get proper crop coords: x1=" + std::to_string(x1) + " x2=" +
           std::to_string(x2) + " y1=" + std::to_string(y1) + " y2=" + std::to_string(y2);
}

// Only the first two points vary between cases; the other three are fixed and play no part in the
// expected rectangles.
Landmarks5 eyes5(Vector2<float> left, Vector2<float> right) {
    Landmarks5 l{};
    l.landmarks[0] = left;
    l.landmarks[1] = right;
    l.landmarks[2] = {125, 150};
    l.landmarks[3] = {105, 190};
    l.landmarks[4] = {145, 190};
    return l;
}

// Six contour points spanning x0..x0 + 20 and y0..y0 + 8 (centre x0 + 10, y0 + 4).
void contour(Landmarks68& l, int first, float x0, float y0) {
    const Vector2<float> points[6] = {{x0, y0 + 4},      {x0 + 5, y0},      {x0 + 15, y0},
                                      {x0 + 20, y0 + 4}, {x0 + 15, y0 + 8}, {x0 + 5, y0 + 8}};
    // The extremes sit on different points: the smallest x on the first, the largest x on the
    // fourth, and the y limits on the remaining four.
    for (int i = 0; i < 6; ++i) l.landmarks[first + i] = points[i];
}

Landmarks68 eyes68(float leftX0, float rightX0, float y0 = 106) {
    Landmarks68 l{};
    // The points outside the two eye contours share one spot below them; had they been counted in
    // an eye's box, the expected rectangles would not hold.
    for (auto& p : l.landmarks) p = {125, 180};
    contour(l, 36, leftX0, y0);
    contour(l, 42, rightX0, y0);
    return l;
}

// The rectangles of one call and the error lines it logged, in order.
void expectCrop(korvane_test::LogCapture& log, const EyeCropper::EyesRects& rects,
                const Rect& leftEye, const Rect& rightEye, const std::vector<std::string>& lines) {
    EXPECT_EQ(rects.leftEye, leftEye);
    EXPECT_EQ(rects.rightEye, rightEye);
    // Counted before messages() is compared, so a line logged at another level is noticed as well.
    EXPECT_EQ(log.countAtLevel(1), lines.size());
    EXPECT_EQ(log.messages(), lines);
}

// --- 5 points --------------------------------------------------------------------

struct Case5 {
    const char* name;
    Format format;
    Vector2<float> left, right;
    Rect leftEye, rightEye;
    std::vector<std::string> lines;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const Case5& c, std::ostream* os) { *os << c.name; }

class CropByLandmarks5 : public testing::TestWithParam<Case5> {};

TEST_P(CropByLandmarks5, RectanglesAndLines) {
    const Case5& c = GetParam();
    const Image warp(250, 250, c.format);
    // Opened before the cropper runs, since the expected lines come from that call.
    korvane_test::LogCapture log;
    expectCrop(log, EyeCropper().cropByLandmarks5(warp, eyes5(c.left, c.right)), c.leftEye,
               c.rightEye, c.lines);
}

// One distance d sets the size for both eyes: s = 0.52 * d, half the width is s / 2, and half the
// height is 0.4 * s in colour. In Colour, y runs from 109.6 to 130.4, which is cut to 109 and 130
// and gives the height of 21. As d is shared, one NaN point spoils both eyes. InfinitePoint clamps
// to 0..249, which looks like a proper range, yet both eyes must fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropByLandmarks5,
    testing::Values(
        // d 50, s 26: half width 13, half height 10.4 (colour) or 13 (infrared).
        Case5{"Colour", Format::R8G8B8, {100, 120}, {150, 120}, {87, 109, 26, 21},
              {137, 109, 26, 21}, {}},
        Case5{"Infrared", Format::IR_X8X8X8, {100, 120}, {150, 120}, {87, 107, 26, 26},
              {137, 107, 26, 26}, {}},
        Case5{"CoincidentPoints", Format::R8G8B8, {120, 120}, {120, 120}, kZero, kZero,
              {coordsLine(120, 120, 120, 120), coordsLine(120, 120, 120, 120)}},
        // x1 = 5 - 13 = -8 clips to 0.
        Case5{"BorderClip", Format::R8G8B8, {5, 120}, {55, 120}, {0, 109, 18, 21},
              {42, 109, 26, 21}, {}},
        // d 300: half width 78, half height 62.4; the right eye clamps to 249 twice.
        Case5{"FarOutside", Format::R8G8B8, {100, 120}, {400, 120}, {22, 57, 156, 125}, kZero,
              {coordsLine(249, 249, 57, 182)}},
        // Corners past the int range saturate before they are clamped.
        Case5{"BeyondIntRange", Format::R8G8B8, {100, 120}, {3e9f, 120}, {0, 0, 249, 249}, kZero,
              {coordsLine(249, 249, 0, 249)}},
        Case5{"NaNPoint", Format::R8G8B8, {kNaN, 120}, {150, 120}, kZero, kZero,
              {coordsLine(0, 0, 0, 0), coordsLine(0, 0, 0, 0)}},
        Case5{"InfinitePoint", Format::IR_X8X8X8, {100, 120}, {kInf, 120}, kZero, kZero,
              {coordsLine(0, 249, 0, 249), coordsLine(0, 249, 0, 249)}}),
    [](const testing::TestParamInfo<Case5>& info) { return std::string(info.param.name); });

// --- 68 points -------------------------------------------------------------------

struct Case68 {
    const char* name;
    Format format;
    Landmarks68 landmarks;
    Rect leftEye, rightEye;
    std::vector<std::string> lines;
};

void PrintTo(const Case68& c, std::ostream* os) { *os << c.name; }

class CropByLandmarks68 : public testing::TestWithParam<Case68> {};

TEST_P(CropByLandmarks68, RectanglesAndLines) {
    const Case68& c = GetParam();
    const Image warp(250, 250, c.format);
    korvane_test::LogCapture log;
    expectCrop(log, EyeCropper().cropByLandmarks68(warp, c.landmarks), c.leftEye, c.rightEye,
               c.lines);
}

Landmarks68 withNaN() {
    Landmarks68 l = eyes68(115, 165);
    // Point 39 is the fourth of the left contour. Its x is kept, so the box still runs from 115 to
    // 135 and only the y coordinates turn into 0.
    l.landmarks[39].y = kNaN;  // (135, NaN): the y corners of the left eye
    return l;
}

// Each eye is sized by its own box: scw = 1.3 * 20 = 26 and sch = 0.8 * 26 = 20.8 in colour. In
// AllNegativeX the left eye spans -43 to -17, so both ends clamp to 0 and no width remains. A
// failed eye logs two lines here, the second giving the box before clamping.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropByLandmarks68,
    testing::Values(
        // Box 20 x 8 around (125, 110): scw 26, sch 20.8 (colour) or 26 (infrared).
        Case68{"Colour", Format::R8G8B8, eyes68(115, 165), {112, 99, 26, 21}, {162, 99, 26, 21}, {}},
        Case68{"Infrared", Format::IR_X8X8X8, eyes68(115, 165), {112, 97, 26, 26},
               {162, 97, 26, 26}, {}},
        Case68{"AllNegativeX", Format::R8G8B8, eyes68(-40, 165), kZero, {162, 99, 26, 21},
               {coordsLine(0, 0, 99, 120),
                "cols: 250 rows: 250, minx=-40.000000, miny=106.000000, maxx=-20.000000, "
                "maxy=114.000000, center=-30.000000 110.000000, scw=26.000000 sch=20.800001"}},
        // A NaN point fails its own eye, not the other one.
        Case68{"NaNPoint", Format::R8G8B8, withNaN(), kZero, {162, 99, 26, 21},
               {coordsLine(112, 138, 0, 0),
                "cols: 250 rows: 250, minx=115.000000, miny=nan, maxx=135.000000, "
                "maxy=nan, center=125.000000 nan, scw=26.000000 sch=20.800001"}}),
    [](const testing::TestParamInfo<Case68>& info) { return std::string(info.param.name); });

// --- images that are not colour or infrared warps ---------------------------------

struct ImageCase {
    const char* name;
    int width, height;
    Format format;
    const char* message;  // after "[EyeCropper::cropByLandmarksN] "
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class EyeCropperImage : public testing::TestWithParam<ImageCase> {};

TEST_P(EyeCropperImage, BothFormsGiveZeroRectanglesAndOneLine) {
    const ImageCase& c = GetParam();
    // Format::Unknown stands for an image without pixels, so the case's width and height are not
    // used then.
    const Image image = c.format == Format::Unknown ? Image() : Image(c.width, c.height, c.format);
    korvane_test::LogCapture log;
    expectCrop(log, EyeCropper().cropByLandmarks5(image, eyes5({100, 120}, {150, 120})), kZero,
               kZero, {std::string("[EyeCropper::cropByLandmarks5] ") + c.message});
    // Uses the same capture as the call above but expects just its own line, so the first line
    // must be gone from the log by now.
    expectCrop(log, EyeCropper().cropByLandmarks68(image, eyes68(115, 165)), kZero, kZero,
               {std::string("[EyeCropper::cropByLandmarks68] ") + c.message});
}

// FormatBeforeSize is wrong in both respects and must report the format, which fixes the order of
// the two checks. The double space in the size message is part of the expected text, as lines are
// compared whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, EyeCropperImage,
    testing::Values(
        ImageCase{"Wider", 251, 250, Format::R8G8B8,
                  "Wrong warped  image size: (251x250); should be (250x250)."},
        ImageCase{"InfraredTaller", 250, 251, Format::IR_X8X8X8,
                  "Wrong warped  image size: (250x251); should be (250x250)."},
        ImageCase{"BlueFirst", 250, 250, Format::B8G8R8,
                  "unsupported image format, should be either IR_X8X8X8 or R8G8B8"},
        ImageCase{"FormatBeforeSize", 100, 100, Format::R8,
                  "unsupported image format, should be either IR_X8X8X8 or R8G8B8"},
        ImageCase{"NoImage", 0, 0, Format::Unknown,
                  "unsupported image format, should be either IR_X8X8X8 or R8G8B8"}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

}  // namespace
