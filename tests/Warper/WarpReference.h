#pragma once

// The warp of one host image in four whole steps, as the warper first did it:
// the window is scaled, bordered by replicated edges where it leaves the
// image, rotated about the face centre inside a matrix of the bordered size,
// and the central 250x250 pixels copied out. Kept as the reference that the
// warper's window-only sampling must equal byte for byte.

#include <tolm/Image.h>

#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "Image/ImageCv.h"
#include "Warper/WarperGeometry.h"

namespace warper_test {

// Throws what makeWarperContext throws for a window outside the image.
inline tolm::Image referenceWarp(const tolm::Image& image, const tolm::Transformation& t,
                                 tolm::Vector2<float> templateCenter) {
    const tolm_internal::WarperContext plan =
        tolm_internal::makeWarperContext(image, t, templateCenter);
    const cv::Mat source = tolm_internal::convert::toCV::image(image);
    if (source.empty()) throw std::invalid_argument("reference warp: no host pixels");
    const cv::Mat region = source(
        cv::Rect(plan.sourceRect[0], plan.sourceRect[1], plan.sourceRect[2], plan.sourceRect[3]));
    cv::Mat scaled;
    cv::resize(region, scaled, cv::Size(plan.resizedWidth, plan.resizedHeight), 0, 0,
               cv::INTER_LINEAR);
    cv::Mat bordered = scaled;
    if (plan.borderLeft || plan.borderRight || plan.borderTop || plan.borderBottom) {
        cv::copyMakeBorder(scaled, bordered, plan.borderTop, plan.borderBottom, plan.borderLeft,
                           plan.borderRight, cv::BORDER_REPLICATE);
    }
    const cv::Mat matrix = (cv::Mat_<double>(2, 3) << plan.matrix[0], plan.matrix[1],
                            plan.matrix[2], plan.matrix[3], plan.matrix[4], plan.matrix[5]);
    cv::Mat rotated;
    cv::warpAffine(bordered, rotated, matrix, bordered.size(),
                   cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS, cv::BORDER_REPLICATE);
    const int side = tolm_internal::kWarpSide;
    const int x = static_cast<int>(std::round(rotated.cols * 0.5f - side / 2));
    const int y = static_cast<int>(std::round(rotated.rows * 0.5f - side / 2));
    tolm::Image out(side, side, image.getFormat());
    cv::Mat target = tolm_internal::convert::toCV::image(out);
    rotated(cv::Rect(x, y, side, side)).copyTo(target);
    if (target.data != out.getData()) throw std::logic_error("reference warp reallocated");
    return out;
}

}  // namespace warper_test
