/*
 * Computes two liveness scores for a detected face, one from an edge map of the enlarged head
 * region and one from the colour region below the face. Both public methods describe their network
 * and pass a cutting function to score, which checks the input, brings the image to host memory,
 * clips the detection, calls the cut, runs the network and reads the result. The plans,
 * koefficients and launch options are set once in create, and the scoring methods are const.
 * Exceptions from the region arithmetic or OpenCV are turned into error codes at the public
 * methods.
 */
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersLivenessEstimator.h"

#include <tolm/Log.h>

#include <algorithm>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "Crop/ImageTransfer.h"
#include "Estimator/Frame/EstimatorFrame.h"
#include "Image/ImageCv.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"

namespace tolm_internal {
namespace {

constexpr const char* kTag = "HeadAndShouldersLivenessEstimator";
constexpr const char* kSection = "HeadAndShouldersLivenessEstimator::Settings";
constexpr int kSmallestShoulders = 10;  // rows below the face

// v truncated toward zero in 64 bits; a value beyond that (or NaN) cannot
// be a region of any image.
int64_t truncWide(float v) {
    // The test is negated so that NaN, for which both comparisons are false, throws too. The bound
    // 4.0e18 is below the int64_t limit of about 9.22e18, which keeps the cast defined.
    if (!(v > -4.0e18f && v < 4.0e18f))
        throw std::overflow_error("head-and-shoulders region outside the integer range");
    return static_cast<int64_t>(v);
}

int narrow(int64_t v) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw std::overflow_error("head-and-shoulders region outside the integer range");
    return static_cast<int>(v);
}

// The right and bottom edges are exclusive. Reversed edges are not refused: y0 = 161 with y1 = 160
// gives height -1, which the caller has to handle.
cv::Rect rectFromEdges(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return cv::Rect(narrow(x0), narrow(y0), narrow(x1 - x0), narrow(y1 - y0));
}

float readKoeff(const tolm::ISettingsProvider* settings, const char* key, float defaultValue) {
    // The default serves both a null provider and, through asFloat, a setting that yields no
    // float.
    const float value =
        settings ? settings->getValue(kSection, key).asFloat(defaultValue) : defaultValue;
    tolm::log::debug("HeadAndShouldersLivenessEstimator: setting up %s: %f ", key,
                     static_cast<double>(value));
    return value;
}

}  // namespace

namespace head_and_shoulders {

cv::Rect headRegion(const cv::Rect& face, float widthKoeff, float heightKoeff) {
    // For a face at (50, 40) of size 100x120 and koefficients of 1, x0 is -50, the width 300, y0
    // -80 and y1 160 + 120 = 280, giving a 300x360 region.
    const int64_t x0 = truncWide(static_cast<float>(face.x) - widthKoeff * face.width);
    // The width is truncated on its own, not taken from a truncated right edge: x = 10, width 5
    // and koefficient 0.25 give x0 = 8 and width 7, so the region ends at 15 although the exact
    // edge is 16.25.
    const int64_t width = truncWide((2.0f * widthKoeff + 1.0f) * face.width);
    const int64_t y0 = truncWide(static_cast<float>(face.y) - heightKoeff * face.height);
    const int64_t y1 = truncWide(static_cast<float>(int64_t{face.y} + face.height) +
                                 heightKoeff * face.height);
    return rectFromEdges(x0, y0, x0 + width, y1);
}

cv::Rect shouldersRegion(const cv::Rect& face, float widthKoeff, float heightKoeff, int width,
                         int height) {
    // Widening before the addition keeps the sum of two ints from overflowing.
    const int64_t below = int64_t{face.y} + face.height;
    const int64_t top = below + 1;
    // The same 1 is added to top and bottom, so an unclipped region is exactly trunc(heightKoeff *
    // height) rows high. A 100x120 face at (50, 40) with koefficient 3 gives rows 161 to 521, cut
    // to 480 in a 480-row image.
    const int64_t bottom =
        std::min<int64_t>(below + truncWide(heightKoeff * face.height) + 1, height);
    const int64_t sx0 = face.x - truncWide(widthKoeff * face.width);
    const int64_t left = std::max<int64_t>(sx0, 0);
    // The right edge is measured from the unclipped sx0; using left would shift it whenever the
    // region starts outside the image. With x = 50, width 100 and koefficient 0.75, sx0 is -25 and
    // the right edge -25 + 250 = 225, while left becomes 0.
    const int64_t right = std::min<int64_t>(
        sx0 + truncWide((2.0f * widthKoeff + 1.0f) * face.width), width);
    return rectFromEdges(left, top, right, bottom);
}

}  // namespace head_and_shoulders

// One of the two networks and the lines of its run.
struct HeadAndShouldersLivenessEstimator::Network {
    // The plan and launch options are held by reference, so a Network must not outlive the objects
    // it was built from; both users keep it local to one call.
    const std::shared_ptr<nurlo::Plan>& plan;
    const nurlo::runtime::LaunchOptions& launchOptions;
    frame::RunMessages run;
    const char* noOutputs;
    const char* shortOutput;
};

tolm::ResultValue<tolm::TOLMError, tolm::IHeadAndShouldersLivenessEstimatorPtr>
HeadAndShouldersLivenessEstimator::create(const char* dataPath, nurlo::DeviceClass deviceClass,
                                          const nurlo::runtime::LaunchOptions& launchOptions,
                                          tolm::ISettingsProvider* settings) {
    return frame::createComponent<tolm::IHeadAndShouldersLivenessEstimator>(
        creation::kHeadAndShoulders.deviceTag, creation::kHeadAndShoulders.mobileWarning, kTag,
        kHeadAndShouldersPlans, std::size(kHeadAndShouldersPlans), dataPath, deviceClass, launchOptions,
        [&](frame::LoadedPlans&& plans, nurlo::DeviceClass)
            -> tolm::ResultValue<tolm::TOLMError, tolm::IHeadAndShouldersLivenessEstimatorPtr> {
            tolm::Ref<HeadAndShouldersLivenessEstimator> object =
                tolm::acquire(new HeadAndShouldersLivenessEstimator());
            // The indices follow the order of kHeadAndShouldersPlans: swapping entries there would
            // feed each network the other one's input.
            object->headPlan_ = std::move(plans[0]);
            object->shouldersPlan_ = std::move(plans[1]);
            // The settings are read once both plans have loaded.
            object->headWidthKoeff_ = readKoeff(settings, "headWidthKoeff", 1.0f);
            object->headHeightKoeff_ = readKoeff(settings, "headHeightKoeff", 1.0f);
            object->shouldersWidthKoeff_ = readKoeff(settings, "shouldersWidthKoeff", 0.75f);
            object->shouldersHeightKoeff_ = readKoeff(settings, "shouldersHeightKoeff", 3.0f);
            object->launchOptions_ = launchOptions;
            return {tolm::TOLMError::Ok,
                    tolm::IHeadAndShouldersLivenessEstimatorPtr(std::move(object))};
        });
}

template <typename Cut>
tolm::ResultValue<tolm::TOLMError, float> HeadAndShouldersLivenessEstimator::score(
    const tolm::Image& image, const tolm::Detection& detection, const Network& network,
    Cut&& cut) const {
    // The format check comes first because the later steps depend on it: the grey conversion
    // assumes RGB order and the shoulders input three channels.
    const tolm::TOLMError invalid =
        Validation(kTag, 0, 0).checkInput(image, detection, {tolm::Format::R8G8B8}, 0);
    if (invalid != tolm::TOLMError::Ok) return {invalid, 0.0f};
    // The get() waits for the transfer, so the pixels are in host memory before OpenCV reads them.
    ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, tolm::Span<const tolm::Image>(&image, 1),
                            -1)
            .get();
    const cv::Mat view = convert::toCV::image(transferred.images.at(0), false);
    const tolm::Rect clipped = frame::clipToRecordedImage(detection);
    cv::Mat input;
    // The cut either fills input and returns Ok, or returns an error that ends the call before the
    // network runs.
    const tolm::TOLMError refused =
        cut(view, cv::Rect(clipped.x, clipped.y, clipped.width, clipped.height), input);
    if (refused != tolm::TOLMError::Ok) return {refused, 0.0f};

    tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
        network.plan, "data", cvMatToTensor(input, false), network.launchOptions, network.run);
    if (ran.isError()) return {ran.getError(), 0.0f};
    // Tested before any value is read, so that a run without outputs gets its own log line.
    if (ran.value.getNumOutputs() == 0) {
        tolm::log::error("%s", network.noOutputs);
        return {tolm::TOLMError::Internal, 0.0f};
    }
    // The score is the second value of output 0: a shorter output is refused.
    const std::optional<std::vector<float>> values = frame::firstValues(ran.value, 2);
    if (!values) {
        tolm::log::error("%s", network.shortOutput);
        return {tolm::TOLMError::Internal, 0.0f};
    }
    return {tolm::TOLMError::Ok, (*values)[1]};
}

tolm::ResultValue<tolm::TOLMError, float> HeadAndShouldersLivenessEstimator::estimateHeadLiveness(
    const tolm::Image& image, const tolm::Detection& detection) const {
    const Network network{
        headPlan_, launchOptions_,
        frame::RunMessages{"[HeadAndShouldersLivenessEstimator] Head - nurlo Runtime: %s",
                           "[HeadAndShouldersLivenessEstimator] Head - Nurlo error."},
        "[HeadAndShouldersLivenessEstimator] Head - Nurlo error outputs.size",
        "[HeadAndShouldersLivenessEstimator] Head - Nurlo error: output 0 holds fewer than 2 "
        "values"};
    try {
        return score(image, detection, network,
                     [&](const cv::Mat& view, const cv::Rect& face, cv::Mat& input) {
                         // Clipping can leave nothing of a detection outside its image, and an
                         // empty face would give an empty region that cannot be resized.
                         if (face.width <= 0 || face.height <= 0) {
                             tolm::log::error(
                                 "[HeadAndShouldersLivenessEstimator] estimateHeadLiveness - "
                                 "Invalid detection rect!");
                             return tolm::TOLMError::InvalidRect;
                         }
                         // The grown region, zero where it lies outside the image.
                         const cv::Rect region = head_and_shoulders::headRegion(
                             face, headWidthKoeff_, headHeightKoeff_);
                         const int64_t x1 = int64_t{region.x} + region.width;
                         const int64_t y1 = int64_t{region.y} + region.height;
                         // Each border is the overhang on that side, or 0. A region at (-50, -80)
                         // of size 300x360 in a 640x480 image needs 80 rows on top, 50 columns on
                         // the left and none elsewhere.
                         const int top = narrow(std::max<int64_t>(-int64_t{region.y}, 0));
                         const int bottom = narrow(std::max<int64_t>(y1 - view.rows, 0));
                         const int left = narrow(std::max<int64_t>(-int64_t{region.x}, 0));
                         const int right = narrow(std::max<int64_t>(x1 - view.cols, 0));
                         // Removing the overhang leaves the part inside the image, here (0, 0) to
                         // (250, 280). OpenCV throws if a submatrix reaches outside its matrix, so
                         // this has to precede view(part).
                         const cv::Rect part = rectFromEdges(
                             int64_t{region.x} + left, int64_t{region.y} + top, x1 - right,
                             y1 - bottom);
                         cv::Mat padded, resized, grey, edges;
                         // Padding before the resize restores the full region size, which keeps
                         // the face at the same relative place and scale near an image border.
                         cv::copyMakeBorder(view(part), padded, top, bottom, left, right,
                                            cv::BORDER_CONSTANT, cv::Scalar::all(0));
                         cv::resize(padded, resized, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);
                         cv::cvtColor(resized, grey, cv::COLOR_RGB2GRAY);
                         // Edges are found after the resize, so the thresholds 100 and 200 apply
                         // to gradients at 112x112 whatever the face size. The result holds 0 or
                         // 255, which the next step maps to 0 or 1 in a single channel.
                         cv::Canny(grey, edges, 100, 200, 3, false);
                         edges.convertTo(input, CV_32F, 1.0 / 255.0);
                         return tolm::TOLMError::Ok;
                     });
    } catch (...) {
        return {frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__), 0.0f};
    }
}

tolm::ResultValue<tolm::TOLMError, float>
HeadAndShouldersLivenessEstimator::estimateShouldersLiveness(
    const tolm::Image& image, const tolm::Detection& detection) const {
    // The shoulders network runs with default launch options, not the stored
    // ones.
    static const nurlo::runtime::LaunchOptions kDefaultLaunchOptions;
    // The static options outlive the reference that Network keeps to them.
    const Network network{
        shouldersPlan_, kDefaultLaunchOptions,
        frame::RunMessages{"[HeadAndShouldersLivenessEstimator] Shoulders - nurlo Runtime: %s",
                           "[HeadAndShouldersLivenessEstimator] Shoulders - nurlo error."},
        "[HeadAndShouldersLivenessEstimator] Shoulders - nurlo error outputs.size",
        "[HeadAndShouldersLivenessEstimator] Shoulders - nurlo error: output 0 holds fewer than "
        "2 values"};
    try {
        return score(image, detection, network,
                     [&](const cv::Mat& view, const cv::Rect& face, cv::Mat& input) {
                         const cv::Rect region = head_and_shoulders::shouldersRegion(
                             face, shouldersWidthKoeff_, shouldersHeightKoeff_, view.cols,
                             view.rows);
                         // This also catches zero and negative heights. A face ending at row 475
                         // of a 480-row image gives rows 476 to 480, a height of 4, and is
                         // refused.
                         if (region.height < kSmallestShoulders) {
                             tolm::log::error(
                                 "[HeadAndShouldersLivenessEstimator] Shoulders: small height.");
                             return tolm::TOLMError::InvalidRect;
                         }
                         cv::Mat resized;
                         // Width and height are scaled separately, so a region cut short by the
                         // image border is stretched to the square: 225x319 becomes 112x112.
                         cv::resize(view(region), resized, cv::Size(112, 112), 0, 0,
                                    cv::INTER_LINEAR);
                         // Unlike the head input, this one keeps its three colour channels, scaled
                         // from 0..255 to 0..1.
                         resized.convertTo(input, CV_32FC3, 1.0 / 255.0);
                         return tolm::TOLMError::Ok;
                     });
    } catch (...) {
        // Overflow errors from huge koefficients end here as well, returned as an error code with
        // score 0.
        return {frame::caught(__FILE__, __LINE__, __PRETTY_FUNCTION__), 0.0f};
    }
}

}  // namespace tolm_internal
