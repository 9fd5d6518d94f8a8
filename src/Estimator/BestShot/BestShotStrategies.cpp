/*
 * Two ways of answering a best shot request, each giving a future of EstimationResult records. One
 * runs a combined plan through the frame's async chain, with makeCropDesc choosing the pixels and
 * decode filling a record from both outputs. The other queues a host task that runs the AGS
 * estimator and then the head pose estimator, both writing into one shared context. Either create
 * returns null on failure, and a run's error code reaches the caller as a tolm::Exception held by
 * the future.
 */
#include "Estimator/BestShot/BestShotStrategies.h"

#include <nurlo/Async.h>
#include <tolm/Log.h>

#include <algorithm>
#include <utility>

#include "Estimator/AGS/AGSEstimator.h"
#include "Estimator/HeadPose/HeadPoseEstimator.h"
#include "Estimator/HeadPose/HeadPoseImageCrop.h"
#include "SDK/RuntimeHelpers.h"

namespace tolm_internal {

// With an image of 100x100 and a clip of (10, 20, 30, 40), side is 41 and the source square is (5,
// 20, 41, 41): x is 10 + (30 - 41) / 2 = 10 - 5, and y is 20 + (40 - 41) / 2 = 20 + 0, because
// integer division rounds towards zero.
CropDesc makeCropDesc(unsigned index, const tolm::Rect& imageRect,
                      const tolm::Detection& detection) {
    const tolm::Rect clip = frame::clipToRecordedImage(detection);
    const int ix = clip.x, iy = clip.y, iw = clip.width, ih = clip.height;
    int left = std::max(ix, imageRect.x);
    int top = std::max(iy, imageRect.y);
    // The width and height are measured from the already raised left and top, so those two must be
    // computed first.
    int cw = std::min(ix + iw, imageRect.x + imageRect.width) - left;
    int ch = std::min(iy + ih, imageRect.y + imageRect.height) - top;
    // All four are reset together: a clip outside the image gives a negative size, which would
    // otherwise reach the centring below. With zeros, side is 1 and the crop becomes (0, 0, 1, 1),
    // so a degenerate detection still yields a crop with a non-zero side.
    if (cw <= 0 || ch <= 0) left = top = cw = ch = 0;
    const int side = std::max(cw, ch) + 1;

    CropDesc desc;
    desc.sourceRect = tolm::Rect(left + (cw - side) / 2, top + (ch - side) / 2, side, side);
    desc.canvasOffset = {0, 0};
    desc.canvasSize = {side, side};
    desc.targetSize = {kHeadPoseCropSize, kHeadPoseCropSize};
    desc.imageIndex = index;
    desc.scale = 1.0f;
    desc.interpolation = 1;
    desc.nhwc = false;
    return desc;
}

BestShotOneNetTraits::Output BestShotOneNetTraits::decode(const Settings&,
                                                         const frame::ItemOutputs& values) {
    // The order of the outputs is fixed by the plan: swapping the two indices would still compile
    // and give wrong records.
    EstimationResult record;
    record.headPose = decodeHeadPose(values.outputs[0]);
    record.ags = values.outputs[1][0];
    return record;
}

// ---- One net ----------------------------------------------------------------------

OneNetStrategy::OneNetStrategy(frame::Plans<BestShotOneNetTraits> plans,
                               nurlo::DeviceClass deviceClass,
                               const nurlo::runtime::LaunchOptions& options)
    : launchOptions_(options), deviceClass_(deviceClass), plans_(std::move(plans)) {}

std::unique_ptr<OneNetStrategy> OneNetStrategy::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& options) {
    using Traits = BestShotOneNetTraits;
    frame::Plans<Traits> plans;
    // loadPlans fills the array through the raw pointer, so plans is moved into the strategy only
    // after success. The launch options are dumped only for a plan that has loaded.
    if (frame::loadPlans(Traits::kName, Traits::kMobileWarning, dataPath, deviceClass, options,
                         Traits::kPlans, plans.size(), plans.data()) != tolm::TOLMError::Ok)
        return nullptr;
    dumpLaunchOptions(Traits::kName, deviceClass, options);
    return std::make_unique<OneNetStrategy>(std::move(plans), deviceClass, options);
}

orix::future<std::vector<EstimationResult>> OneNetStrategy::estimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest) const {
    // The request is left unnamed because one run yields both members anyway. The empty braces are
    // the Settings, which have no fields here.
    return frame::chainAsync<BestShotOneNetTraits>(plans_, deviceClass_, launchOptions_, {},
                                                   images, detections)
        .then([](frame::AsyncResult<BestShotOneNetTraits>&& result) {
            // The chain reports failure as a value, but this future's type is a plain vector with
            // no room for a code, so the code travels as an exception.
            if (result.isError()) throw tolm::Exception(result.getError());
            // The move is explicit because a member of a named parameter would otherwise be
            // copied.
            return std::move(result.value);
        });
}

// ---- Several nets -----------------------------------------------------------------

namespace {

using AGSResult = AGSEstimator::AsyncResult;
using PoseResult = HeadPoseEstimator::AsyncResult;

// One call's state, shared by the host task and its continuations. It owns
// copies of the image handles (sharing the pixels) and of the detections, so
// nothing of the caller's is read once estimateAsync has returned. The AGS
// continuation writes the records first, the join after it: no lock.
struct SeveralNetsContext {
    // The context has its own copies of the estimator handles, so the chain does not go back to
    // the strategy object once the task is queued.
    tolm::IAGSEstimatorPtr ags;
    tolm::IHeadPoseEstimatorPtr headPose;
    std::vector<tolm::Image> images;
    std::vector<tolm::Detection> detections;
    EstimationRequest request;
    // One record per image, sized before the task is queued. A member that was not requested keeps
    // its initial value.
    std::vector<EstimationResult> results;

    // A view into the vector above, valid only while the context lives. The vectors must not be
    // resized once a view has been handed to an estimator.
    tolm::Span<const tolm::Image> imageSpan() const {
        return tolm::Span<const tolm::Image>(images.data(), images.size());
    }
    tolm::Span<const tolm::Detection> detectionSpan() const {
        return tolm::Span<const tolm::Detection>(detections.data(), detections.size());
    }
};

// True when the request shares a set bit with the mask: 3 & 2 is 2, hence true, while 1 & 2 is 0,
// hence false.
bool asks(EstimationRequest request, uint32_t bit) {
    return (static_cast<uint32_t>(request) & bit) != 0;
}

// The host task: AGS, then the pose as its continuation, then the join. Never
// waits on a future, so it completes with one runtime worker.
orix::future<std::vector<EstimationResult>> runSeveralNets(
    const std::shared_ptr<SeveralNetsContext>& context) {
    // When AGS is not requested, a ready future with Ok and no scores takes its place, so both
    // cases go through the same continuation. The static_cast is unchecked and relies on the
    // dynamic_cast made in create.
    orix::future<AGSResult> ags =
        asks(context->request, tolm::IBestShotQualityEstimator::estimateAGS)
            ? static_cast<const AGSEstimator&>(*context->ags)
                  .estimateAsync(context->imageSpan(), context->detectionSpan())
            : orix::make_future(AGSResult(tolm::TOLMError::Ok, {}));
    // Each continuation captures the shared pointer by value, which keeps the images, detections
    // and records alive until the join has run.
    return std::move(ags)
        .then([context](AGSResult&& scores) -> orix::future<PoseResult> {
            // An AGS failure is passed on as a pose result, so the join is the one place that
            // throws.
            if (scores.isError()) return orix::make_future(PoseResult(scores.getError()));
            // The double bound makes the loop do nothing for the empty list of a skipped AGS.
            for (size_t i = 0; i < scores.value.size() && i < context->results.size(); ++i)
                context->results[i].ags = scores.value[i];
            if (!asks(context->request, tolm::IBestShotQualityEstimator::estimateHeadPose))
                return orix::make_future(PoseResult(tolm::TOLMError::Ok, {}));
            // The returned future is unwrapped by the chain: the next continuation receives the
            // PoseResult itself.
            return static_cast<const HeadPoseEstimator&>(*context->headPose)
                .estimateAsync(context->imageSpan(), context->detectionSpan());
        })
        .then([context](PoseResult&& poses) {
            if (poses.isError()) throw tolm::Exception(poses.getError());
            for (size_t i = 0; i < poses.value.size() && i < context->results.size(); ++i)
                context->results[i].headPose = poses.value[i];
            return context->results;
        });
}

}  // namespace

// The handles are taken without a class check, though runSeveralNets downcasts them unchecked.
// Whoever constructs this directly must pass the internal classes, as create does.
SeveralNetsStrategy::SeveralNetsStrategy(const nurlo::runtime::LaunchOptions& options,
                                         nurlo::DeviceClass deviceClass,
                                         tolm::IAGSEstimatorPtr ags,
                                         tolm::IHeadPoseEstimatorPtr headPose)
    : launchOptions_(options),
      deviceClass_(deviceClass),
      ags_(std::move(ags)),
      headPose_(std::move(headPose)) {}

std::unique_ptr<SeveralNetsStrategy> SeveralNetsStrategy::create(
    tolm::IKorvane* engine, const char*, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& options) {
    // The internal classes are what the chain calls; an engine handing out
    // anything else counts as a refusal.
    auto headPose = engine ? engine->createHeadPoseEstimator(nullptr)
                           : decltype(engine->createHeadPoseEstimator(nullptr))(
                                 tolm::TOLMError::InvalidConfig);
    // A null engine has become an InvalidConfig error above and leaves here, so the engine can be
    // dereferenced below. A null estimator is refused as well, since dynamic_cast of null gives
    // null.
    if (headPose.isError() || !dynamic_cast<const HeadPoseEstimator*>(headPose.value.get())) {
        tolm::log::error(
            "[BestShotQualityEstimator] SeveralNetsStrategy - Failed to create HeadPoseEstimator!");
        return nullptr;
    }
    auto ags = engine->createAGSEstimator(nullptr);
    if (ags.isError() || !dynamic_cast<const AGSEstimator*>(ags.value.get())) {
        tolm::log::error(
            "[BestShotQualityEstimator] SeveralNetsStrategy - Failed to create AGSEstimator!");
        return nullptr;
    }
    return std::make_unique<SeveralNetsStrategy>(options, deviceClass, std::move(ags.value),
                                                 std::move(headPose.value));
}

orix::future<std::vector<EstimationResult>> SeveralNetsStrategy::estimateAsync(
    tolm::Span<const tolm::Image> images, tolm::Span<const tolm::Detection> detections,
    EstimationRequest request) const {
    auto context = std::make_shared<SeveralNetsContext>();
    context->ags = ags_;
    context->headPose = headPose_;
    context->images.assign(images.begin(), images.end());
    context->detections.assign(detections.begin(), detections.end());
    context->request = request;
    // This must precede the push: the continuations write only up to results.size(), so an unsized
    // vector would silently drop every score and pose.
    context->results.resize(images.size());
    return nurlo::runtime::pushF([context] { return runSeveralNets(context); });
}

}  // namespace tolm_internal
