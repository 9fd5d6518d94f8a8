#include "Warper/WarpTask.h"

#include <nurlo/Async.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "Image/ImageCv.h"
#include "Warper/WarperGeometry.h"

namespace tolm_internal {

namespace {

// The fixed-point sampling of cv::warpAffine with bilinear interpolation: the
// inverse matrix times a pixel's coordinates is rounded to 1 / 2^10, of which
// INTER_BITS fraction bits select the interpolation weights. The output is
// sampled in blocks of 32 rows of 128 pixels, as warpAffine does.
constexpr int kAbBits = 10;
constexpr double kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = (1 << kAbBits) / cv::INTER_TAB_SIZE / 2;
constexpr int kBlockRows = 32;
constexpr int kBlockCols = 128;

// The destination-to-source matrix of warpAffine for `matrix` (row-major
// 2 x 3, taken to double), with its own inversion.
void invertAsWarpAffine(const float (&matrix)[6], double (&m)[6]) {
    for (int i = 0; i < 6; ++i) m[i] = matrix[i];
    double d = m[0] * m[4] - m[1] * m[3];
    d = d != 0 ? 1. / d : 0;
    const double a11 = m[4] * d;
    const double a22 = m[0] * d;
    m[0] = a11;
    m[1] *= -d;
    m[3] *= -d;
    m[4] = a22;
    const double b1 = -m[0] * m[2] - m[1] * m[5];
    const double b2 = -m[3] * m[2] - m[4] * m[5];
    m[2] = b1;
    m[5] = b2;
}

constexpr int kShift = kAbBits - cv::INTER_BITS;
constexpr int kMask = cv::INTER_TAB_SIZE - 1;

// One row of a block's maps, as warpAffine computes it: pixel c at source
// (X0 + adelta[c], Y0 + bdelta[c]) / 2^10 in the bordered image; its integer
// part is stored moved by (-borderX, -borderY) into the unbordered image, its
// fraction as the interpolation table index.
void mapRow(int x0, int y0, const int* adelta, const int* bdelta, int cols, int borderX,
            int borderY, short* xy, unsigned short* alpha) {
    int c = 0;
#if CV_SIMD
    const int lanes = cv::v_int32::nlanes;
    const cv::v_int32 vx0 = cv::vx_setall_s32(x0), vy0 = cv::vx_setall_s32(y0),
                      mask = cv::vx_setall_s32(kMask);
    const cv::v_int16 bx = cv::vx_setall_s16(static_cast<short>(borderX)),
                      by = cv::vx_setall_s16(static_cast<short>(borderY));
    for (; c + 2 * lanes <= cols; c += 2 * lanes) {
        const cv::v_int32 sx0 = cv::v_shr<kShift>(vx0 + cv::vx_load(adelta + c));
        const cv::v_int32 sx1 = cv::v_shr<kShift>(vx0 + cv::vx_load(adelta + c + lanes));
        const cv::v_int32 sy0 = cv::v_shr<kShift>(vy0 + cv::vx_load(bdelta + c));
        const cv::v_int32 sy1 = cv::v_shr<kShift>(vy0 + cv::vx_load(bdelta + c + lanes));
        // v_pack saturates to 16 bits, as saturate_cast<short> does.
        const cv::v_int16 ix = cv::v_sub_wrap(
            cv::v_pack(cv::v_shr<cv::INTER_BITS>(sx0), cv::v_shr<cv::INTER_BITS>(sx1)), bx);
        const cv::v_int16 iy = cv::v_sub_wrap(
            cv::v_pack(cv::v_shr<cv::INTER_BITS>(sy0), cv::v_shr<cv::INTER_BITS>(sy1)), by);
        cv::v_store_interleave(xy + 2 * c, ix, iy);
        const cv::v_int32 a0 = cv::v_shl<cv::INTER_BITS>(sy0 & mask) + (sx0 & mask);
        const cv::v_int32 a1 = cv::v_shl<cv::INTER_BITS>(sy1 & mask) + (sx1 & mask);
        cv::v_store(alpha + c, cv::v_reinterpret_as_u16(cv::v_pack(a0, a1)));
    }
#endif
    for (; c < cols; ++c) {
        const int sx = (x0 + adelta[c]) >> kShift;
        const int sy = (y0 + bdelta[c]) >> kShift;
        xy[2 * c] = static_cast<short>(cv::saturate_cast<short>(sx >> cv::INTER_BITS) - borderX);
        xy[2 * c + 1] =
            static_cast<short>(cv::saturate_cast<short>(sy >> cv::INTER_BITS) - borderY);
        alpha[c] = static_cast<unsigned short>(((sy & kMask) << cv::INTER_BITS) + (sx & kMask));
    }
}

// Samples the 250x250 window at (windowX, windowY) of warpAffine's output
// over the bordered image into `target`, reading `scaled` (the bordered
// image without its border: left and top border widths `borderX`, `borderY`)
// with replicated edges.
void sampleWindow(const cv::Mat& scaled, int borderX, int borderY, const double (&m)[6],
                  int windowX, int windowY, cv::Mat& target) {
    int adelta[kWarpSide];
    int bdelta[kWarpSide];
    for (int x = 0; x < kWarpSide; ++x) {
        adelta[x] = cv::saturate_cast<int>(m[0] * (windowX + x) * kAbScale);
        bdelta[x] = cv::saturate_cast<int>(m[3] * (windowX + x) * kAbScale);
    }
    short xy[kBlockRows * kBlockCols * 2];
    unsigned short alpha[kBlockRows * kBlockCols];
    for (int y = 0; y < kWarpSide; y += kBlockRows) {
        const int rows = std::min(kBlockRows, kWarpSide - y);
        for (int x = 0; x < kWarpSide; x += kBlockCols) {
            const int cols = std::min(kBlockCols, kWarpSide - x);
            for (int r = 0; r < rows; ++r) {
                const int row = windowY + y + r;
                const int x0 = cv::saturate_cast<int>((m[1] * row + m[2]) * kAbScale) + kRoundDelta;
                const int y0 = cv::saturate_cast<int>((m[4] * row + m[5]) * kAbScale) + kRoundDelta;
                mapRow(x0, y0, adelta + x, bdelta + x, cols, borderX, borderY, xy + r * cols * 2,
                       alpha + r * cols);
            }
            cv::Mat part = target(cv::Rect(x, y, cols, rows));
            cv::remap(scaled, part, cv::Mat(rows, cols, CV_16SC2, xy),
                      cv::Mat(rows, cols, CV_16UC1, alpha), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
    }
}

}  // namespace

void warpImage(WarperAsyncContext& context, size_t index) {
    const tolm::Image& image = context.images[index];
    WarpSourceArea area{0, 0, image.getWidth(), image.getHeight()};
    if (!context.areas.empty()) area = context.areas[index];
    const WarperContext plan =
        makeWarperContext(area.frameWidth, area.frameHeight, image.getMemoryResidence(),
                          context.transformations[index], context.templateCenter);

    // A view of the working pixels; only the region is read.
    const cv::Mat source = convert::toCV::image(image);
    if (source.empty()) throw tolm::Exception(tolm::TOLMError::InvalidInput);
    const cv::Mat region = source(cv::Rect(plan.sourceRect[0] - area.x, plan.sourceRect[1] - area.y,
                                           plan.sourceRect[2], plan.sourceRect[3]));
    cv::Mat scaled;
    cv::resize(region, scaled, cv::Size(plan.resizedWidth, plan.resizedHeight), 0, 0,
               cv::INTER_LINEAR);

    // The window of the rotated, bordered image that is kept.
    const int cols = plan.resizedWidth + plan.borderLeft + plan.borderRight;
    const int rows = plan.resizedHeight + plan.borderTop + plan.borderBottom;
    const int windowX = static_cast<int>(std::round(cols * 0.5f - kWarpSide / 2));
    const int windowY = static_cast<int>(std::round(rows * 0.5f - kWarpSide / 2));
    double inverse[6];
    invertAsWarpAffine(plan.matrix, inverse);

    tolm::Image out;
    if (!out.create(kWarpSide, kWarpSide, image.getFormat(), false, image.getMemoryResidence(), 0))
        throw std::bad_alloc();
    cv::Mat target = convert::toCV::image(out);
    sampleWindow(scaled, plan.borderLeft, plan.borderTop, inverse, windowX, windowY, target);
    if (target.data != out.getData()) throw std::logic_error("warp output was reallocated");
    context.outputs[index] = std::move(out);
}

std::vector<orix::future<void>> warpHostAsync(std::shared_ptr<WarperAsyncContext> context) {
    std::vector<orix::future<void>> tasks;
    tasks.reserve(context->images.size());
    // Each task holds the context: what it reads lives as long as it runs,
    // whatever happens to the call and the other tasks.
    for (size_t i = 0; i < context->images.size(); ++i)
        tasks.push_back(nurlo::runtime::pushF([context, i] { warpImage(*context, i); }));
    return tasks;
}

}  // namespace tolm_internal
