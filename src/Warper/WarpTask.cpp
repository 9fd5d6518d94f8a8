#include "Warper/WarpTask.h"

#include <cmath>
#include <new>
#include <nurlo/Async.h>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "Image/ImageCv.h"
#include "Warper/WarperGeometry.h"

namespace tolm_internal {

void warpImage(WarperAsyncContext& context, size_t index) {
    const tolm::Image& image = context.images[index];
    const WarperContext plan =
        makeWarperContext(image, context.transformations[index], context.templateCenter);

    // A view of the caller's pixels; only the region is read.
    const cv::Mat source = convert::toCV::image(image);
    if (source.empty()) throw tolm::Exception(tolm::TOLMError::InvalidInput);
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
    const int x = static_cast<int>(std::round(rotated.cols * 0.5f - kWarpSide / 2));
    const int y = static_cast<int>(std::round(rotated.rows * 0.5f - kWarpSide / 2));
    const cv::Mat window = rotated(cv::Rect(x, y, kWarpSide, kWarpSide));

    tolm::Image out;
    if (!out.create(kWarpSide, kWarpSide, image.getFormat(), false, image.getMemoryResidence(), 0))
        throw std::bad_alloc();
    cv::Mat target = convert::toCV::image(out);
    window.copyTo(target);  // same size and type: written in place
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
