/*
 * Bridges OpenCV matrices and the flow solver: each input matrix is unpacked into an
 * Image<double>, the coarse-to-fine solver fills two flow images, and these are turned back into
 * matrices for the caller. An input that cannot be unpacked is not reported at once; it stays an
 * empty image, no flow is computed, and the conversion at the end throws.
 */
#include "OpticalFlow/Interface.h"

#include <algorithm>
#include <cstdint>

#include "OpticalFlow/Image.h"
#include "OpticalFlow/OpticalFlow.h"

template class Image<double>;

namespace ImageIO {

// On success the caller owns the new[] array in data and must delete[] it; on false none of the
// output arguments has been touched.
template <class T>
bool fromCvMat(const cv::Mat& matrix, T*& data, int& width, int& height, int& channels) {
    if (matrix.data == nullptr || matrix.dims != 2) return false;
    const int type = matrix.type();
    const bool bytes = type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4;
    const bool doubles = type == CV_64FC1 || type == CV_64FC3;
    if (!bytes && !doubles) return false;
    const int w = matrix.cols, h = matrix.rows, c = matrix.channels();
    // Counted in 64 bits, since 30000 x 30000 x 3 gives 2700000000, which does not fit a 32-bit
    // int and is refused.
    const int64_t count = int64_t(w) * h * c;
    if (count > INT32_MAX) return false;
    T* out = new T[static_cast<size_t>(count)];
    const size_t rowCount = static_cast<size_t>(w) * c;
    for (int r = 0; r < h; ++r) {
        T* dst = out + r * rowCount;
        if (bytes) {
            // The pointer is fetched per row because a matrix can have padding between rows, while
            // the output is packed.
            const uchar* src = matrix.ptr<uchar>(r);
            for (size_t i = 0; i < rowCount; ++i) dst[i] = static_cast<T>(src[i] / 255.0);
        } else {
            const double* src = matrix.ptr<double>(r);
            for (size_t i = 0; i < rowCount; ++i) dst[i] = static_cast<T>(src[i]);
        }
    }
    data = out;
    width = w;
    height = h;
    channels = c;
    return true;
}

template bool fromCvMat<double>(const cv::Mat&, double*&, int&, int&, int&);

}  // namespace ImageIO

namespace OpticalFlowLib {
namespace {

void toFlowImage(const cv::Mat& matrix, Image<double>& image) {
    double* data = nullptr;
    int width = 0, height = 0, channels = 0;
    if (!ImageIO::fromCvMat(matrix, data, width, height, channels)) return;
    // Into a buffer of the image's own, so that the computation's buffers
    // are all reused from call to call.
    image.allocate(width, height, channels);
    std::copy(data, data + image.elementCount, image.data);
    delete[] data;
    image.channelOrder = 0;
}

}  // namespace

void Interface::Coarse2FineFlow(cv::Mat& vx, cv::Mat& vy, cv::Mat const& first,
                                cv::Mat const& second, Params const& params) {
    OpticalFlow::IsDisplay = false;
    Image<double> image1, image2, u, v;
    toFlowImage(first, image1);
    toFlowImage(second, image2);
    OpticalFlow::Coarse2FineFlow(u, v, image1, image2, params.smoothness, params.pyramidRatio,
                                 params.coarsestWidth, params.outerIterations,
                                 params.innerIterations, params.sorIterations);
    // Both conversions finish before either output is assigned, so a throw from the second one
    // leaves vx as it was.
    cv::Mat horizontal = u.toCvMat();
    cv::Mat vertical = v.toCvMat();
    vx = std::move(horizontal);
    vy = std::move(vertical);
}

}  // namespace OpticalFlowLib
