/*
 * Runs eye state and landmark estimation on face warps in one or two blocking network passes.
 * Creation checks the device and sensor, then fixes the plan list and the settings that later
 * calls read. Both estimate forms end in estimateEyes, which validates, brings the images to host
 * memory, lists the eye rectangles as left then right per image and calls run for the eyes plan,
 * then for the status plan if it is loaded. That order matters: the first pass writes whole
 * records, the second overwrites only their states. Crop c belongs to image c / 2 and eye c % 2
 * throughout.
 */
#include "Estimator/Eye/EyeEstimator.h"

#include <tolm/Log.h>

#include <new>

#include "Estimator/Eye/EyeGeometry.h"

namespace tolm_internal {

// The three outputs are told apart by position alone: 3 scores, then 64 and 12 coordinates.
// Landmarks are relative to the crop, so with a crop at x 87 and width 26 a value of 0.5 becomes
// 87 + 26 * 0.5 = 100.
tolm::EyesEstimation::SingleEye EyeTraits::decodeEye(const frame::ItemOutputs& values,
                                                     const tolm::Rect& crop) noexcept {
    tolm::EyesEstimation::SingleEye eye;
    eye.state = eye::eyeState(values.outputs[0]);
    eye.landmarks32 = eye::mapLandmarks<32>(values.outputs[1], crop);
    eye.landmarks6 = eye::mapLandmarks<6>(values.outputs[2], crop);
    return eye;
}

std::vector<float> EyeTraits::values(const Output& o) {
    std::vector<float> all;
    // Each eye adds 1 + 64 + 12 = 77 floats, so the right eye starts at index 77 of 154.
    for (const tolm::EyesEstimation::SingleEye* eye : {&o.leftEye, &o.rightEye}) {
        all.push_back(static_cast<float>(eye->state));
        for (const auto& p : eye->landmarks32.landmarks) all.insert(all.end(), {p.x, p.y});
        for (const auto& p : eye->landmarks6.landmarks) all.insert(all.end(), {p.x, p.y});
    }
    return all;
}

tolm::ResultValue<tolm::TOLMError, tolm::IEyeEstimatorPtr> EyeEstimator::create(
    const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions, bool useStatusPlan,
    tolm::SensorType sensor) {
    // The device comes first, then the sensor that names the plans.
    const tolm::TOLMError device =
        Validation(EyeTraits::kName, 0, 0).checkInputs(deviceClass, launchOptions);
    if (device != tolm::TOLMError::Ok) return device;
    // Must come before the plan lookup below, which sends any sensor but NIR to entry 0 and would
    // load the visible light plan for an unknown value.
    if (sensor != tolm::SensorType::Visible && sensor != tolm::SensorType::NIR) {
        tolm::log::error("[EyeEstimator] unrecognized recognition mode %d",
                         static_cast<int>(sensor));
        return tolm::TOLMError::InvalidConfig;
    }
    // Infrared cameras never use the status plan.
    const bool status = sensor == tolm::SensorType::Visible && useStatusPlan;
    // The positions are fixed: run takes the sensor's plan from plans()[0] and the status plan
    // from plans()[1].
    const PlanSpec specs[] = {EyeTraits::kSensorPlans[sensor == tolm::SensorType::NIR ? 1 : 0],
                              EyeTraits::kStatusPlan};
    // A count of 1 hides the second spec from the frame. The same flag goes into the settings,
    // where estimateEyes tests it before plan 1 is used.
    return createFrame<EyeEstimator>(specs, status ? 2 : 1, dataPath, deviceClass, launchOptions,
                                     {sensor, status});
}

tolm::Result<tolm::TOLMError> EyeEstimator::validate(
    tolm::Span<const tolm::Image> warps, tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
    Errors errors) const {
    return guarded(__PRETTY_FUNCTION__, [&] {
        // The formats follow the sensor stored at creation. estimateEyes makes the same call, so a
        // batch is judged by one rule in both places.
        return validation().checkInputs(warps, eyes, frame::sensorFormats(settings().sensor),
                                        errors);
    });
}

tolm::Result<tolm::TOLMError> EyeEstimator::estimate(const tolm::Image& warp,
                                                     const tolm::EyeCropper::EyesRects& eyes,
                                                     tolm::EyesEstimation& out) const {
    return guarded(__PRETTY_FUNCTION__, [&] {
        // The pair is checked alone first, so a bad input returns the code of checkInput;
        // estimateEyes then checks it again as a batch of one.
        const tolm::TOLMError invalid =
            validation().checkInput(warp, eyes, frame::sensorFormats(settings().sensor), 0);
        if (invalid != tolm::TOLMError::Ok) return invalid;
        // One-element spans over the caller's own objects let the result land directly in out.
        return estimateEyes(tolm::Span<const tolm::Image>(&warp, 1),
                            tolm::Span<const tolm::EyeCropper::EyesRects>(&eyes, 1),
                            tolm::Span<tolm::EyesEstimation>(&out, 1));
    });
}

tolm::Result<tolm::TOLMError> EyeEstimator::estimate(
    tolm::Span<const tolm::Image> warps, tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
    tolm::Span<tolm::EyesEstimation> out) const {
    // batchForm gets the warps and the size of out but not the eyes; those are first checked
    // against the warps in estimateEyes.
    return batchForm(__PRETTY_FUNCTION__, warps, out.size(),
                     [&] { return estimateEyes(warps, eyes, out); });
}

tolm::TOLMError EyeEstimator::estimateEyes(tolm::Span<const tolm::Image> warps,
                                           tolm::Span<const tolm::EyeCropper::EyesRects> eyes,
                                           tolm::Span<tolm::EyesEstimation> out) const {
    // Has to precede the loop below, which reads eyes[i] for each warp. A default Errors is passed
    // because only the overall code is used.
    const tolm::TOLMError invalid =
        validation().checkInputs(warps, eyes, frame::sensorFormats(settings().sensor), Errors());
    if (invalid != tolm::TOLMError::Ok) return invalid;
    // The get() blocks until the images are in host memory, where OpenCV can read them in run. The
    // span below only views the storage of this result, which must therefore live until both
    // passes are done.
    const ImageTransferResult transferred =
        transferImagesAsync(nurlo::MemoryResidence::Host, warps, -1).get();
    const tolm::Span<const tolm::Image> images(transferred.images.data(),
                                               static_cast<uint32_t>(transferred.images.size()));

    // Two warps give image 0 left, image 0 right, image 1 left, image 1 right; crop 3 is then
    // image 3 / 2 = 1, right eye.
    std::vector<tolm::Rect> rects;
    for (uint32_t i = 0; i < warps.size(); ++i) {
        rects.push_back(eyes[i].leftEye);
        rects.push_back(eyes[i].rightEye);
    }
    const tolm::TOLMError full = run(images, rects, false, out);
    if (full != tolm::TOLMError::Ok || !settings().statusPlan) return full;

    // The status plan sees the larger square around each caller's rectangle
    // and replaces the states alone; on its failure the full results stay.
    for (uint32_t c = 0; c < rects.size(); ++c) {
        const tolm::Image& image = images[c / 2];
        // The square is built from the caller's unclipped rectangle, as run clips a copy, so an
        // eye cut by the edge keeps its centre. A square that degenerates is all zero and makes
        // the second pass return InvalidRect.
        rects[c] = eye::bigEyeSquare(rects[c], static_cast<int>(image.getWidth()),
                                     static_cast<int>(image.getHeight()));
    }
    // A failure here is returned as the code of the whole call, although out already holds the
    // records of the first pass.
    return run(images, rects, true, out);
}

// Nothing is written to out before the last loop, after the network has run and its outputs have
// been accepted. A failing pass therefore leaves the records as they were, which estimateEyes
// relies on for its second pass.
tolm::TOLMError EyeEstimator::run(tolm::Span<const tolm::Image> images,
                                  const std::vector<tolm::Rect>& rects, bool status,
                                  tolm::Span<tolm::EyesEstimation> out) const {
    // The contract gives the input size, channels and outputs, so it must describe the same plan
    // that is picked from plans() below.
    const tolm_plans::PlanContract& contract =
        status
            ? tolm_plans::kEyeStatusPlan
            : *EyeTraits::kSensorPlans[settings().sensor == tolm::SensorType::NIR ? 1 : 0].contract;
    const uint32_t crops = static_cast<uint32_t>(rects.size());
    std::vector<tolm::Rect> clipped(crops);
    for (uint32_t c = 0; c < crops; ++c) {
        const tolm::Image& image = images[c / 2];
        clipped[c] = eye::clipToImage(rects[c], static_cast<int>(image.getWidth()),
                                      static_cast<int>(image.getHeight()));
    }
    // One empty crop fails the whole batch before any pixel is read; OpenCV cannot cut or resize
    // an empty region.
    for (const tolm::Rect& r : clipped) {
        if (r.width <= 0 || r.height <= 0) {
            tolm::log::error("Failed to get proper crop roi");
            return tolm::TOLMError::InvalidRect;
        }
    }

    std::vector<cv::Mat> inputs(crops);
    for (uint32_t c = 0; c < crops; ++c) {
        const cv::Mat view = convert::toCV::image(images[c / 2], false);
        const tolm::Rect& r = clipped[c];
        cv::Mat resized;
        // Width and height are stretched separately, so the crop's aspect ratio is lost;
        // mapLandmarks undoes this by scaling x by the width and y by the height.
        cv::resize(view(cv::Rect(r.x, r.y, r.width, r.height)), resized,
                   cv::Size(contract.width, contract.height), 0, 0, cv::INTER_LINEAR);
        // Mean 0 and standard deviation 1 in units of 255: x / 255.
        inputs[c] = convertToCvMat32FNormalized(resized, contract.channels, 0.0, 1.0);
    }
    const nurlo::Tensor tensor = cvMatBatchToTensor(inputs.data(), static_cast<int>(crops), false);
    // The exception passes through estimateEyes to the guarded or batchForm call that started the
    // estimate.
    if (!tensor.buf(0)) throw std::bad_alloc();

    // Index 1 exists only when the status plan was loaded; estimateEyes passes true only after
    // testing that setting.
    const tolm::ResultValue<tolm::TOLMError, nurlo::runtime::Result> ran = frame::runChecked(
        plans()[status ? 1 : 0], contract.input, tensor, nurlo::runtime::LaunchOptions(),
        frame::RunMessages{EyeTraits::kRunStatusMessage, EyeTraits::kEmptyResultMessage});
    if (ran.isError()) return ran.getError();
    std::vector<frame::ItemOutputs> values;
    const tolm::TOLMError error =
        frame::rowOutputs<EyeTraits, EyeTraits>(ran.value, contract, crops, values);
    if (error != tolm::TOLMError::Ok) return error;
    for (uint32_t c = 0; c < crops; ++c) {
        tolm::EyesEstimation& record = out[c / 2];
        // Crop 5, for example, goes to out[2] and, being odd, to its right eye.
        tolm::EyesEstimation::SingleEye& target =
            static_cast<Eye>(c % 2) == Eye::Left ? record.leftEye : record.rightEye;
        // Only the state is replaced, so the landmarks from the first pass survive. The other
        // branch needs the clipped rectangle because that is the area the network saw.
        if (status)
            target.state = eye::eyeState(values[c].outputs[0]);
        else
            target = EyeTraits::decodeEye(values[c], clipped[c]);
    }
    return tolm::TOLMError::Ok;
}

}  // namespace tolm_internal
