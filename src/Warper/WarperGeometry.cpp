/*
 * Computes how a face in an image maps onto the fixed 250x250 template frame and back.
 * fitTransformation turns a detection and five landmarks into angle, scale and scaled centre, and
 * the landmark maps, the gaze rotation and makeWarperContext then consume that one result. They
 * share conventions that must change together: centerP is in scaled image pixels, angleDeg is
 * negated before the forward rotation, and the template centre passed to a mapping must be the one
 * used for the fit. computeWindow is the common gate for numbers, so a fit is accepted only if its
 * source window can be computed. Refusals are a logged empty transformation in the fit, false in
 * the window helpers and an exception in makeWarperContext.
 */
#include "Warper/WarperGeometry.h"

#include <tolm/Log.h>
#include <tolm/Result.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/core.hpp>

namespace tolm_internal {
namespace detail {

const tolm::Vector2<float> kReferenceTemplate[5] = {
    {95.4913f, 115.726f},   {156.2053f, 114.3163f}, {126.2415f, 151.0679f},
    {101.0269f, 182.5506f}, {153.05f, 181.2822f},
};

const tolm::Vector2<float> kUnitTemplate[5] = {
    {-0.7887f, -0.8487f}, {0.7604f, -0.8847f}, {-0.0041f, 0.0531f},
    {-0.6475f, 0.8564f},  {0.6799f, 0.8240f},
};

// The statics are written inside call_once and only read after it, so later calls need no lock.
// For the points above the results are a centre near (126.40, 148.99) and a spread near 87.6.
void getStaticData(tolm::Vector2<float>& meanKeyPositionsCenter, float& s1) {
    static tolm::Vector2<float> center;
    static float spread = 0.0f;
    static std::once_flag once;
    std::call_once(once, [] {
        tolm::Vector2<float> sum(0.0f, 0.0f);
        for (const auto& p : kReferenceTemplate) sum = sum + p;
        center = tolm::Vector2<float>(sum.x / 5, sum.y / 5);
        float s2 = 0.0f;
        float s1Sum = 0.0f;
        for (const auto& p : kReferenceTemplate) {
            const float dx = p.x - center.x;
            const float dy = p.y - center.y;
            s2 += dx * dx + dy * dy;
            // Offsets from a mean add up to zero, so s1Sum holds little more than float rounding
            // and the spread is in effect the root of s2. fitTransformation applies the same
            // formula to the face, and the ratio of the two is the scale, so both have to change
            // together.
            s1Sum += dx + dy;
        }
        spread = std::sqrt(s2 - s1Sum * s1Sum);
    });
    meanKeyPositionsCenter = center;
    s1 = spread;
}

// For example 23.6 gives 24 and 51.01 gives 51, because 52 - 51.01 exceeds 0.5; 2.5 gives 3, as
// the comparison is strict.
float roundShift(float v) {
    const float up = std::ceil(v);
    return up - v > 0.5f ? std::trunc(v) : up;
}

namespace {

constexpr double kPi = 3.14159265358979323846;
// Largest magnitude that 32-bit pixel arithmetic on the window may reach.
constexpr double kPixelLimit = 2147483647.0;

}  // namespace

// Centres the points, divides them by their root-mean-square radius and correlates them with the
// unit template, so position and size drop out and only the turn remains. The points must not all
// coincide, or rms is 0 and the divisions give NaN; fitTransformation checks the spread before it
// calls this.
float fineRotationAngle(const tolm::Landmarks5& landmarks) {
    const auto& p = landmarks.landmarks;
    tolm::Vector2<float> mean(0.0f, 0.0f);
    // Dividing each term before adding keeps the running sum within the range of the coordinates
    // themselves.
    for (const auto& q : p) mean = mean + tolm::Vector2<float>(q.x / 5, q.y / 5);
    tolm::Vector2<float> d[5];
    float sumSquares = 0.0f;
    for (int i = 0; i < 5; ++i) {
        d[i] = p[i] - mean;
        sumSquares += d[i].x * d[i].x + d[i].y * d[i].y;
    }
    const float rms = std::sqrt(sumSquares / 5);
    float m00 = 0.0f, m01 = 0.0f, m10 = 0.0f, m11 = 0.0f;
    for (int i = 0; i < 5; ++i) {
        const float nx = d[i].x / rms;
        const float ny = d[i].y / rms;
        m00 += kUnitTemplate[i].x * nx;
        m01 += kUnitTemplate[i].x * ny;
        m10 += kUnitTemplate[i].y * nx;
        m11 += kUnitTemplate[i].y * ny;
    }
    const cv::Mat m = (cv::Mat_<double>(2, 2) << m00, m01, m10, m11);
    cv::Mat w, u, vt;
    // With m = u * w * vt, dropping the singular values w leaves u * vt, the orthogonal matrix
    // closest to m.
    cv::SVD::compute(m, w, u, vt, 0);
    cv::Mat r = u * vt;
    r *= cv::determinant(r);
    // An upright face gives r near the identity, so atan2(1, 0) is 90 degrees and the result 0. A
    // face turned by 10 degrees from the x axis towards the y axis gives theta 100 and the result
    // -10. Results lie between -90 and 270 degrees.
    const double theta = std::atan2(r.at<double>(0, 0), r.at<double>(1, 0));
    return static_cast<float>(theta * -180.0 / kPi + 90.0);
}

namespace {

// Truncates toward zero when the value fits 32 bits.
bool truncateToInt(double v, int32_t& out) {
    // Converting a double outside the int32_t range is undefined in C++, so the range is tested
    // before the cast. The strict bound also refuses -2147483648 itself.
    if (!(std::fabs(v) < 2147483648.0)) return false;  // NaN fails too
    out = static_cast<int32_t>(v);
    return true;
}

// Shared exit for each refusal after the coincidence check; the empty transformation it returns
// has scale 0, which computeWindow rejects.
tolm::Transformation refuseSpread() {
    tolm::log::error(
        "[Warper] Bad input, avoiding crash caused by division by zero, transformation is "
        "incorrect.");
    return {};
}

}  // namespace

// Works in three stages: put the points on the pixel grid, measure their centre and spread there,
// then derive angle, scale and scaled centre. Each refusal returns before the result is handed
// out, so a transformation with isValid set has also passed computeWindow.
tolm::Transformation fitTransformation(const tolm::Detection& detection,
                                       const tolm::Landmarks5& landmarks,
                                       const tolm::Vector2<float>& templateCenter,
                                       float templateSpread) {
    const auto& l = landmarks.landmarks;
    bool sameX = true;
    bool sameY = true;
    for (int i = 1; i < 5; ++i) {
        sameX = sameX && l[i].x == l[0].x;
        sameY = sameY && l[i].y == l[0].y;
    }
    // One shared coordinate is enough: five points on a single vertical or horizontal line are
    // refused too. The comparison is exact, and NaN coordinates pass it, to be stopped by
    // truncateToInt below.
    if (sameX || sameY) {
        tolm::log::error("[Warper] Bad input, all landmarks in single point");
        return {};
    }

    // Face points on the integer pixel grid of the image. Values whose
    // integer parts do not fit 32 bits cannot be placed on it.
    int32_t left = 0;
    int32_t top = 0;
    if (!truncateToInt(detection.rect.x, left) || !truncateToInt(detection.rect.y, top))
        return refuseSpread();
    tolm::Vector2<float> points[5];
    for (int i = 0; i < 5; ++i) {
        int32_t px = 0;
        int32_t py = 0;
        // Landmark and corner are truncated separately and then added: 30.9 in a detection at
        // 100.7 becomes 30 + 100 = 130, not 131. The sum is made in double so that it can be
        // range-checked before it is narrowed.
        if (!truncateToInt(std::trunc(static_cast<double>(l[i].x)) + left, px) ||
            !truncateToInt(std::trunc(static_cast<double>(l[i].y)) + top, py))
            return refuseSpread();
        points[i] = tolm::Vector2<float>(static_cast<float>(px), static_cast<float>(py));
    }

    tolm::Vector2<float> sum(0.0f, 0.0f);
    for (const auto& p : points) sum = sum + p;
    const tolm::Vector2<float> centroid(sum.x / 5, sum.y / 5);
    float s2 = 0.0f;
    float s1 = 0.0f;
    for (const auto& p : points) {
        const tolm::Vector2<float> d = p - centroid;
        s2 += d.x * d.x + d.y * d.y;
        s1 += d.x + d.y;
    }
    const float spread = std::sqrt(s2 - s1 * s1);
    // Exactly 0 when the points differ only below one pixel; not finite (or
    // negative under the root) when float rounding has eaten the spread.
    if (!(spread > 0.0f) || !std::isfinite(spread)) return refuseSpread();

    tolm::Transformation t;
    // The angle comes from the untruncated landmarks, whereas centroid and spread come from the
    // pixel-grid points, so the turn keeps its sub-pixel precision.
    t.angleDeg = fineRotationAngle(landmarks);
    // A face with spread 175.3 against the template's 87.6 gets scale 0.5, and a centroid at (300,
    // 400) then gives centerP (150, 200).
    t.scale = templateSpread / spread;
    t.centerP = tolm::Vector2<float>(centroid.x * t.scale, centroid.y * t.scale);
    t.detectionTopLeft = tolm::Vector2<int>(left, top);
    t.isValid = true;
    // A transformation whose warp window cannot be computed is of no use.
    Window window;
    if (!computeWindow(t, templateCenter, window)) return refuseSpread();
    return t;
}

template <uint32_t N>
void rotateLandmarks(const tolm::Landmarks<N>& landmarks, const tolm::Transformation& t,
                     const tolm::Vector2<float>& templateCenter, tolm::Landmarks<N>& out) {
    // The sign is flipped because angleDeg is minus the turn of the face; rotating by its negative
    // brings the face upright.
    const double theta = t.angleDeg * kPi / -180.0;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The shift is a whole number of pixels, so the centre lands near the template centre, not
    // exactly on it. With centerP (150, 200) and the centre (126.40, 148.99) the shifts are 24 and
    // 51, and the face centre maps to (126, 149).
    const float shiftX = roundShift(t.centerP.x - templateCenter.x);
    const float shiftY = roundShift(t.centerP.y - templateCenter.y);
    const float left = static_cast<float>(t.detectionTopLeft.x);
    const float top = static_cast<float>(t.detectionTopLeft.y);
    for (uint32_t i = 0; i < N; ++i) {
        const auto& p = landmarks.landmarks[i];
        // The steps are detection to image, image to scaled pixels, then relative to the pivot. px
        // and py are complete before out is written, so landmarks and out may be the same object.
        const double px = static_cast<double>(left + p.x) * t.scale - t.centerP.x;
        const double py = static_cast<double>(top + p.y) * t.scale - t.centerP.y;
        out.landmarks[i].x = static_cast<float>(c * px + s * py + t.centerP.x - shiftX);
        out.landmarks[i].y = static_cast<float>(c * py - s * px + t.centerP.y - shiftY);
    }
}

template <uint32_t N>
void unrotateLandmarks(const tolm::Landmarks<N>& landmarks, const tolm::Transformation& t,
                       const tolm::Vector2<float>& templateCenter, tolm::Landmarks<N>& out) {
    // The opposite sign to rotateLandmarks makes this the inverse turn, since transposing a
    // rotation negates its sine.
    const double phi = t.angleDeg * kPi / 180.0;
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    // Must be the same rounding as in rotateLandmarks; a different one would move points by a
    // pixel on the way back.
    const float shiftX = roundShift(t.centerP.x - templateCenter.x);
    const float shiftY = roundShift(t.centerP.y - templateCenter.y);
    for (uint32_t i = 0; i < N; ++i) {
        const auto& q = landmarks.landmarks[i];
        const double ux = static_cast<double>(q.x) + shiftX - t.centerP.x;
        const double uy = static_cast<double>(q.y) + shiftY - t.centerP.y;
        // Undoes the steps in reverse order: turn, add the pivot, divide by the scale, subtract
        // the detection corner. The scale must not be 0.
        out.landmarks[i].x =
            static_cast<float>((c * ux + s * uy + t.centerP.x) / t.scale - t.detectionTopLeft.x);
        out.landmarks[i].y =
            static_cast<float>((c * uy - s * ux + t.centerP.y) / t.scale - t.detectionTopLeft.y);
    }
}

// The point sets of the library: face landmarks (5, 68) and eye landmarks (32, 6).
#define TOLM_WARPER_LANDMARK_MAPS(N)                                                           \
    template void rotateLandmarks<N>(const tolm::Landmarks<N>&, const tolm::Transformation&,   \
                                     const tolm::Vector2<float>&, tolm::Landmarks<N>&);        \
    template void unrotateLandmarks<N>(const tolm::Landmarks<N>&, const tolm::Transformation&, \
                                       const tolm::Vector2<float>&, tolm::Landmarks<N>&);
// The template bodies are defined in this source file, so another point count used elsewhere fails
// to link until it is instantiated here.
TOLM_WARPER_LANDMARK_MAPS(5)
TOLM_WARPER_LANDMARK_MAPS(6)
TOLM_WARPER_LANDMARK_MAPS(32)
TOLM_WARPER_LANDMARK_MAPS(68)
#undef TOLM_WARPER_LANDMARK_MAPS

std::array<float, 3> anglesToVector(const std::array<float, 2>& angles) {
    // The vector has length 1 for any pair of angles, and zero angles look along negative z.
    const float a = angles[0];
    const float b = angles[1];
    return {-std::sin(a) * std::cos(b), -std::sin(b), -std::cos(a) * std::cos(b)};
}

// Length is preserved, which vectorToAngles relies on. A quarter turn takes (1, 0, z) to (0, -1,
// z).
std::array<float, 3> applyMatrixRotation(float x, float y, float z, float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    return {c * x + s * y, c * y - s * x, z};
}

// Inverts anglesToVector while the first angle stays within 90 degrees of zero. The quotient x / z
// loses the separate signs, so 120 degrees would come back as -60. The y component must lie in
// [-1, 1], or asin gives NaN.
std::array<float, 2> vectorToAngles(const std::array<float, 3>& v) {
    const float first = v[2] != 0.0f ? std::atan(v[0] / v[2]) : -1.5707964f;
    return {first, std::asin(-v[1])};
}

// For example yaw 20 and pitch 0 turned by 90 degrees become yaw 0 and pitch -20, up to rounding:
// the sideways component moves wholly into the vertical one.
tolm::GazeEstimation rotateGaze(const tolm::GazeEstimation& gaze, float angleDeg) {
    constexpr float kPiF = 3.14159265358979323846f;
    const float roll = static_cast<float>(angleDeg * kPi / 180.0);
    const std::array<float, 3> v =
        anglesToVector({gaze.yaw * kPiF / 180.0f, gaze.pitch * kPiF / 180.0f});
    const std::array<float, 2> angles = vectorToAngles(applyMatrixRotation(v[0], v[1], v[2], roll));
    tolm::GazeEstimation out;
    out.yaw = static_cast<float>(static_cast<double>(angles[0] * 180.0f) / kPi);
    out.pitch = static_cast<float>(static_cast<double>(angles[1] * 180.0f) / kPi);
    return out;
}

bool computeWindow(const tolm::Transformation& t, const tolm::Vector2<float>& templateCenter,
                   Window& window) {
    // The scale test is written as a negation so that NaN fails it too. An empty transformation
    // has scale 0 and stops here; isValid is not consulted.
    if (!std::isfinite(t.scale) || !(t.scale > 0.0f) || !std::isfinite(t.centerP.x) ||
        !std::isfinite(t.centerP.y) || !std::isfinite(t.angleDeg))
        return false;
    // With scale 0.5 the frame covers k = 500 source pixels, and the margin is ceil((707.1 - 500)
    // / 2) = 104. The extra room is that of the frame's diagonal, the widest extent a turned
    // square can have.
    const float k = static_cast<float>(kWarpSide) / t.scale;
    if (!std::isfinite(k)) return false;
    const double margin = std::ceil((static_cast<double>(k) * std::sqrt(2.0) - k) * 0.5);
    // The side and the far edge x0 + side must stay addressable too.
    if (!(2.0 * margin + k < kPixelLimit)) return false;
    // Comes after the limit check because casting a larger double to int32_t would be undefined.
    window.margin = static_cast<int32_t>(margin);
    // For centerP (150, 200), the template centre (126.40, 148.99) and scale 0.5, the origin is
    // (-57, -2) and the side 708. A negative origin is normal: it means the window starts outside
    // the image.
    window.x0 = std::round((t.centerP.x - templateCenter.x) / t.scale - window.margin);
    window.y0 = std::round((t.centerP.y - templateCenter.y) / t.scale - window.margin);
    window.side = std::round(static_cast<float>(2 * window.margin) + k);
    // The sum is made in double because a float near the limit cannot resolve single pixels.
    const double reach = static_cast<double>(window.side);
    return std::isfinite(window.x0) && std::isfinite(window.y0) &&
           std::fabs(window.x0) + reach < kPixelLimit && std::fabs(window.y0) + reach < kPixelLimit;
}

}  // namespace detail

namespace {

// Marked noreturn and logs before it throws, so makeWarperContext goes on only with a filled
// window and rectangle.
[[noreturn]] void invalidCropping() {
    tolm::log::error("[Warper] Input transformation caused to invalid cropping");
    throw tolm::Exception(tolm::TOLMError::InvalidTransformation);
}

}  // namespace

namespace detail {
namespace {

// The window and the rectangle of it inside the image, clipped; false when
// either is empty or cannot be computed.
bool clippedWindow(int32_t imageWidth, int32_t imageHeight, const tolm::Transformation& t,
                   tolm::Vector2<float> templateCenter, Window& window, int32_t (&rect)[4]) {
    // On this return rect keeps whatever the caller had in it, while a window that misses the
    // image leaves four zeros.
    if (!computeWindow(t, templateCenter, window)) return false;
    const float x0 = window.x0;
    const float y0 = window.y0;
    const float x1 = std::max(x0, 0.0f);
    const float y1 = std::max(y0, 0.0f);
    // Far edge minus near edge, both clipped: with x0 = -57, side 708 and an image 640 wide, x1 is
    // 0 and w is min(651, 640) = 640. A window wholly to the left or right of the image gives w of
    // 0 or less.
    const float w = std::min(x0 + window.side, static_cast<float>(imageWidth)) - x1;
    const float h = std::min(y0 + window.side, static_cast<float>(imageHeight)) - y1;
    rect[0] = rect[1] = rect[2] = rect[3] = 0;
    if (w > 0 && h > 0) {
        rect[0] = static_cast<int32_t>(x1);
        rect[1] = static_cast<int32_t>(y1);
        rect[2] = static_cast<int32_t>(w);
        rect[3] = static_cast<int32_t>(h);
    }
    return rect[2] > 0 && rect[3] > 0;
}

}  // namespace

bool warpSourceRect(int32_t imageWidth, int32_t imageHeight, const tolm::Transformation& t,
                    tolm::Vector2<float> templateCenter, int32_t (&rect)[4]) {
    // Going through clippedWindow, as makeWarperContext does, keeps this rectangle identical to
    // the one in the plan.
    Window window;
    return clippedWindow(imageWidth, imageHeight, t, templateCenter, window, rect);
}

}  // namespace detail

WarperContext makeWarperContext(const tolm::Image& image, const tolm::Transformation& t,
                                tolm::Vector2<float> templateCenter) {
    // Only the size and the residence are read from the image, not its pixels.
    return makeWarperContext(image.getWidth(), image.getHeight(), image.getMemoryResidence(), t,
                             templateCenter);
}

// Plans the warp as cut, scale, add border, rotate about the face centre. Work is done on the
// clipped region, and the borders make up for what clipping removed.
WarperContext makeWarperContext(int32_t imageWidth, int32_t imageHeight,
                                tolm::Image::MemoryResidence residence,
                                const tolm::Transformation& t,
                                tolm::Vector2<float> templateCenter) {
    WarperContext plan{};
    detail::Window window;
    if (!detail::clippedWindow(imageWidth, imageHeight, t, templateCenter, window, plan.sourceRect))
        invalidCropping();
    const float imageW = static_cast<float>(imageWidth);
    const float imageH = static_cast<float>(imageHeight);
    const float x0 = window.x0;
    const float y0 = window.y0;
    const float side = window.side;

    const float scale = t.scale;
    plan.imageWidth = imageWidth;
    plan.imageHeight = imageHeight;
    plan.resizedWidth = static_cast<int32_t>(std::round(plan.sourceRect[2] * scale));
    plan.resizedHeight = static_cast<int32_t>(std::round(plan.sourceRect[3] * scale));
    // A side that lies inside the image gets 0. Rounding up keeps a border from being shorter than
    // the scaled strip it replaces: 57 missing pixels on the left at scale 0.5 give 29, and 11 on
    // the right give 6.
    plan.borderLeft = static_cast<int32_t>(std::ceil(std::max(-x0, 0.0f) * scale));
    plan.borderTop = static_cast<int32_t>(std::ceil(std::max(-y0, 0.0f) * scale));
    plan.borderRight = static_cast<int32_t>(std::ceil(std::max(x0 + side - imageW, 0.0f) * scale));
    plan.borderBottom = static_cast<int32_t>(std::ceil(std::max(y0 + side - imageH, 0.0f) * scale));

    // The face centre in the bordered, scaled region: the rotation's pivot.
    const float cx = t.centerP.x - (plan.sourceRect[0] * scale - plan.borderLeft);
    // Subtracting the region's scaled origin and adding the border moves the centre into the
    // bordered image: centerP.y 200 with a region starting at 0 and a top border of 1 gives 201.
    const float cy = t.centerP.y - (plan.sourceRect[1] * scale - plan.borderTop);
    // The same sign as in rotateLandmarks, so that pixels and landmarks turn together.
    const float a = static_cast<float>(t.angleDeg * 3.14159265358979323846 / -180.0);
    const float c = std::cos(a);
    const float s = std::sin(a);
    float* m = plan.matrix;
    m[0] = c;
    m[1] = s;
    // This translation, with its counterpart in m[5], keeps the pivot fixed: c * cx + s * cy +
    // m[2] comes out as cx again.
    m[2] = cx * (1 - c) - cy * s;
    m[3] = -s;
    m[4] = c;
    m[5] = cy * (1 - c) + cx * s;

    if (residence == tolm::Image::MemoryGPU) {
        // Device warps take the destination-to-source map.
        const float d = c * c + s * s;
        const float inv = std::fabs(d) < 0.0001f ? 0.0f : 1.0f / d;
        // Both translations are saved first because m[2] is overwritten before m[5] is computed,
        // and each new value needs both old ones.
        const float t0 = m[2];
        const float t1 = m[5];
        m[0] = c * inv;
        m[1] = -s * inv;
        m[2] = (s * t1 - c * t0) * inv;
        m[3] = s * inv;
        m[4] = c * inv;
        m[5] = (-s * t0 - c * t1) * inv;
    }
    return plan;
}

}  // namespace tolm_internal
