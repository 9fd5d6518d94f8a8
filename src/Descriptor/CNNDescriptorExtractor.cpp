/*
 * Loads one descriptor model from a data directory and runs it on warped images. A static factory
 * builds the object and fills it from a config file and a network plan; after that the extraction
 * methods are const and only read those settings. The synchronous and batch entry points check
 * their arguments, then meet in one asynchronous chain: describe the crops, prepare the parts,
 * join them, run the plan, decode. A shared context object carries the state of one call through
 * that chain and keeps it alive until decoding ends.
 */
#include "Descriptor/CNNDescriptorExtractor.h"

#include <nurlo/Async.h>
#include <nurlo/BindContext.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/Log.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Crop/JoinAll.h"
#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/CNNDescriptorTraits.h"
#include "Descriptor/DescriptorDecoding.h"
#include "Descriptor/DescriptorFactory.h"
#include "Descriptor/ExtractContext.h"
#include "Image/ImageCv.h"
#include "SDK/ExceptionHandler.h"
#include "SDK/RuntimeContext.h"
#include "SDK/RuntimeHelpers.h"
#include "SDK/Validation.h"
#include "Settings/Config.h"

namespace tolm_internal {

using tolm::TOLMError;

namespace {

constexpr tolm::Format kFormats[] = {tolm::Format::R8G8B8};

// The span points at the namespace-level array, which lives as long as the program, so the
// returned value can be passed around freely. R8G8B8 is the single accepted pixel format.
Validation::Formats formats() {
    return Validation::Formats(tolm::Span<const tolm::Format>(kFormats, 1));
}

// The whole face warp: a part of this region takes the images as they are.
constexpr tolm::Rect kWholeWarp{0, 0, CNNDescriptorExtractor::kFaceWarpSize,
                                CNNDescriptorExtractor::kFaceWarpSize};

// Exact comparison on the four fields; startPart uses it to recognise a part that needs no
// cutting.
bool sameRect(const tolm::Rect& a, const tolm::Rect& b) noexcept {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Three floats of a Float3 value; another type (a missing key too) reads as
// zeros, as the copied payload of another type means nothing.
void readFloat3(const tolm::ISettingsProvider& config, const char* key, double (&out)[4]) {
    float v[3] = {0, 0, 0};
    if (!config.getValue("descriptor", key).getFloat(&v[0], &v[1], &v[2])) v[0] = v[1] = v[2] = 0;
    for (int i = 0; i < 3; ++i) out[i] = v[i];
    // The fourth element is padding: the normalisation set up in extractAsync reads indices 0 to
    // 2.
    out[3] = 0;
}

// A library descriptor, or null (logged) for one made elsewhere.
CNNDescriptor* ours(tolm::IDescriptor* descriptor, const char* role) {
    // A null argument also casts to null and would be logged as a foreign descriptor, so callers
    // test for null before they come here.
    auto* own = dynamic_cast<CNNDescriptor*>(descriptor);
    if (!own)
        tolm::log::error("[CNNDescriptorExtractor] %s descriptor was not made by this library.",
                         role);
    return own;
}

// The images of one part: each host copy's part region resized to the warp.
std::vector<tolm::Image> cutPart(const std::vector<tolm::Image>& copies, const tolm::Rect& roi) {
    std::vector<tolm::Image> part;
    part.reserve(copies.size());
    for (const tolm::Image& copy : copies) {
        const cv::Mat view = convert::toCV::image(copy, false);
        // An exception here ends up in the part's future, because this function runs inside a
        // runtime task; a synchronous caller then sees it as Internal through guarded.
        if (view.empty()) throw std::runtime_error("Part image source is not a host image");
        cv::Mat resized;
        // Width and height are scaled independently, so the region's aspect ratio is not kept: a
        // 125x250 region becomes 250x250 by doubling its width alone. The fixed result size lets
        // the crop descriptions made for the whole warp be used for cut parts too. The region
        // itself was checked against the warp by load.
        cv::resize(
            view(cv::Rect(roi.x, roi.y, roi.width, roi.height)), resized,
            cv::Size(CNNDescriptorExtractor::kFaceWarpSize, CNNDescriptorExtractor::kFaceWarpSize),
            0, 0, cv::INTER_LINEAR);
        tolm::Image image = convert::fromCV::image(resized, true, copy.getFormat());
        if (!image.isValid()) throw std::bad_alloc();
        part.push_back(std::move(image));
    }
    return part;
}

// The synchronous forms' guard: `body`'s code and score, the code of a
// thrown tolm::Exception, or Internal (logged) for any other exception; the
// score is 0 on failure.
template <typename Body>
tolm::ResultValue<TOLMError, float> guarded(Body&& body) noexcept {
    try {
        // The body waits on its future in here, so errors raised in runtime tasks are rethrown
        // inside this try block just like those thrown directly.
        return body();
    } catch (const tolm::Exception& e) {
        // This handler has to stand before the catch-all, otherwise specific codes such as
        // InvalidSpanSize would be reported as Internal.
        return {e.getError(), 0.0f};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return {TOLMError::Internal, 0.0f};
    }
}

// The span does not own the images: the vector must outlive it and must not be resized meanwhile.
// startPart meets this by passing vectors held in the call's context.
tolm::Span<const tolm::Image> spanOf(const std::vector<tolm::Image>& images) {
    return tolm::Span<const tolm::Image>(images.data(), static_cast<uint32_t>(images.size()));
}

}  // namespace

bool CNNDescriptorExtractor::insideWarp(const tolm::Rect& rect, int32_t width,
                                        int32_t height) noexcept {
    // The sums are taken in 64 bits because x and width come from a config file and could overflow
    // 32 bits. The far edge may touch the border: in a warp of 250, x = 240 with width 10 gives
    // 250 and passes, while width 11 gives 251 and fails. An all-zero rectangle fails on its
    // width.
    return rect.x >= 0 && rect.y >= 0 && rect.width >= 1 && rect.height >= 1 &&
           int64_t{rect.x} + rect.width <= width && int64_t{rect.y} + rect.height <= height;
}

tolm::ResultValue<TOLMError, tolm::IDescriptorExtractorPtr> CNNDescriptorExtractor::create(
    const char* dataDir, uint32_t version, bool useMobileNet, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    const TOLMError device = Validation(kName, 0, 0).checkInputs(deviceClass, launchOptions);
    if (device != TOLMError::Ok) return device;
    // Version 44 is the lowest that gets past this test; load still refuses it if no config path
    // exists for it.
    if (version <= 43) {
        tolm::log::error("[CNNDescriptorExtractor] Unsupported model version %d requested.",
                         static_cast<int>(version));
        return TOLMError::InvalidConfig;
    }
    try {
        // The object is owned by a reference before load runs, so an error return or an exception
        // releases it and a half-configured extractor never reaches the caller.
        tolm::Ref<CNNDescriptorExtractor> object = tolm::acquire(new CNNDescriptorExtractor());
        const TOLMError error =
            object->load(dataDir, version, useMobileNet, deviceClass, launchOptions);
        if (error != TOLMError::Ok) return error;
        return {TOLMError::Ok, tolm::IDescriptorExtractorPtr(std::move(object))};
    } catch (...) {
        TOLM_HANDLE_CAUGHT_EXCEPTION();
        return TOLMError::Internal;
    }
}

// Meant to run once on a fresh object, as create does: members are filled step by step while the
// checks proceed, and part regions are appended to the list without clearing it. After a failure
// the object is to be dropped.
TOLMError CNNDescriptorExtractor::load(const char* dataDir, uint32_t version, bool useMobileNet,
                                       nurlo::DeviceClass deviceClass,
                                       const nurlo::runtime::LaunchOptions& launchOptions) {
    version_ = version;
    useMobileNet_ = useMobileNet;
    const std::string path =
        CNNDescriptorTraits::getConfigPath(dataDir, static_cast<int32_t>(version), useMobileNet);
    if (path.empty()) {
        tolm::log::error(
            "[CNNDescriptorExtractor] Refused to load CNN descriptor config for unsupported "
            "version %d, is mobile net=%d.",
            static_cast<int>(version), useMobileNet ? 1 : 0);
        return TOLMError::InvalidConfig;
    }
    const tolm::Ref<Config> config = Config::create(path.c_str());
    if (!config) {
        tolm::log::error("[CNNDescriptorExtractor] Failed to load CNN descriptor config from %s.",
                         path.c_str());
        return TOLMError::ModelNotLoaded;
    }
    // A config without a type entry counts as a face model. The type decides much of what follows:
    // the centre region, sigma and part region checks apply to faces only.
    const char* typeText = config->getValue("descriptor", "type").asString("face");
    if (!CNNDescriptorTraits::parseType(typeText, type_, kName)) return TOLMError::Unsupported;
    const bool face = type_ == tolm::DescriptorType::Face;

    // The mobile variant has its own key and does not fall back to the ordinary one, so a config
    // lacking it is refused below when useMobileNet is set.
    const char* planName =
        config->getValue("descriptor", useMobileNet ? "planNameMobileNet" : "planName")
            .asString("");
    if (!*planName) {
        tolm::log::error("[CNNDescriptorExtractor] planName option isn't specified");
        return TOLMError::InvalidConfig;
    }
    // The name becomes part of a path: a file of the data directory only.
    if (!isPlainPlanName(planName)) {
        tolm::log::error("[CNNDescriptorExtractor] planName option isn't a plain file name: %s",
                         planName);
        return TOLMError::InvalidConfig;
    }

    // Int8 has to be switched on in the config with exactly "on"; a missing key reads as "off".
    // For the mobile network the key is not consulted and int8 stays disallowed.
    bool int8Allowed = false;
    if (!useMobileNet)
        int8Allowed =
            std::strcmp(config->getValue("descriptor", "gpuInt8").asString("off"), "on") == 0;
    if (deviceClass == nurlo::DeviceClass::GPU_INT8 &&
        (RuntimeContext::isArmProcessor() || useMobileNet)) {
        tolm::log::warn(
            "[DescriptorFactory] GPU on ARM64 doesnt support gpuint8 plans, mobilenet is not "
            "supported too");
        int8Allowed = false;
    }
    // A refused int8 request is lowered to plain GPU instead of failing. For example, GPU_INT8
    // with gpuInt8 set to "off" continues as GPU.
    if (deviceClass == nurlo::DeviceClass::GPU_INT8 && !int8Allowed)
        deviceClass = nurlo::DeviceClass::GPU;
    // Stored after the lowering, since this value selects the plan file to load and later the
    // memory and cropper used by each call. Callers read the effective class from deviceClass(),
    // which may differ from the one they asked for.
    deviceClass_ = deviceClass;

    if (useMobileNet) {
        numCrops_ = 1;
    } else {
        // A missing numCrops reads as 0 and is therefore refused. The mobile network skips this
        // key and has one part.
        const int crops = config->getValue("descriptor", "numCrops").asInt(0);
        if (crops < 1 || crops > static_cast<int>(kMaxCrops)) {
            tolm::log::error("[CNNDescriptorExtractor] Incorrect number of networks specified: %d.",
                             crops);
            return TOLMError::InvalidConfig;
        }
        numCrops_ = static_cast<uint32_t>(crops);
    }

    const int32_t warpWidth = face ? kFaceWarpSize : kHumanWarpWidth;
    const int32_t warpHeight = face ? kFaceWarpSize : kHumanWarpHeight;
    // A missing centre region reads as all zeros, which makes the key mandatory for face models.
    // Human models skip the check because makeCropDescr takes the whole image for them.
    centerROI_ = config->getValue("descriptor", "centerROI").asRect(tolm::Rect(0, 0, 0, 0));
    const tolm::Rect& c = centerROI_;
    if (face && !insideWarp(c, warpWidth, warpHeight)) {
        tolm::log::error("[CNNDescriptorExtractor] Incorrect center ROI specified: [%d,%d,%d,%d].",
                         c.x, c.y, c.width, c.height);
        return TOLMError::Internal;
    }

    readFloat3(*config, "mean", mean_);
    readFloat3(*config, "sigma", sigma_);
    int width = 0, height = 0;
    // Both numbers must be readable; otherwise both are reset to 0, so that a half-read pair
    // cannot get past the size check further down.
    if (!config->getValue("descriptor", "inputSize").getInt(&width, &height)) width = height = 0;
    inputSize_ = {width, height};
    filterAggregation_ = config->getValue("descriptor", "filterAggregation").asInt(0) != 0;
    tolm::log::debug("[CNNDescriptorExtractor] Configuration:");
    tolm::log::debug("[CNNDescriptorExtractor]     version   : %d", static_cast<int>(version));
    tolm::log::debug("[CNNDescriptorExtractor]     useMobNet : %d", useMobileNet ? 1 : 0);
    tolm::log::debug("[CNNDescriptorExtractor]     centerROI : [%d,%d,%d,%d]", c.x, c.y, c.width,
                     c.height);
    tolm::log::debug("[CNNDescriptorExtractor]     mean      : [%f,%f,%f]", mean_[0], mean_[1],
                     mean_[2]);
    tolm::log::debug("[CNNDescriptorExtractor]     sigma     : [%f,%f,%f]", sigma_[0], sigma_[1],
                     sigma_[2]);
    tolm::log::debug("[CNNDescriptorExtractor]     inputSize : [%i,%i]", width, height);
    tolm::log::debug("[CNNDescriptorExtractor]     type : [%s]",
                     CNNDescriptorTraits::typeName(type_));
    // Normalisation divides by sigma; the crops need an input of a pixel.
    if (face && !(sigma_[0] > 0 && sigma_[1] > 0 && sigma_[2] > 0)) {
        tolm::log::error("[CNNDescriptorExtractor] Incorrect sigma specified: [%f,%f,%f].",
                         sigma_[0], sigma_[1], sigma_[2]);
        return TOLMError::InvalidConfig;
    }
    if (width < 1 || height < 1) {
        tolm::log::error("[CNNDescriptorExtractor] Incorrect input size specified: [%i,%i].", width,
                         height);
        return TOLMError::InvalidConfig;
    }

    if (face) {
        // Part i takes its region from section crop_i, so numCrops = 3 reads crop_0, crop_1 and
        // crop_2. A missing section gives an empty rectangle and is refused. The position in
        // partRois_ equals the part number, which startPart relies on; for human models the list
        // stays empty.
        for (uint32_t i = 0; i < numCrops_; ++i) {
            const std::string section = "crop_" + std::to_string(i);
            const tolm::Rect roi =
                config->getValue(section.c_str(), "ROI").asRect(tolm::Rect(0, 0, 0, 0));
            if (!insideWarp(roi, kFaceWarpSize, kFaceWarpSize)) {
                tolm::log::error(
                    "[CNNDescriptorExtractor] Incorrect part network ROI specified: "
                    "[%d,%d,%d,%d] for part %d.",
                    roi.x, roi.y, roi.width, roi.height, static_cast<int>(i));
                return TOLMError::Internal;
            }
            partRois_.push_back(roi);
            tolm::log::debug("[CNNDescriptorExtractor] Part [%d] configuration:",
                             static_cast<int>(i));
            tolm::log::debug("[CNNDescriptorExtractor]     roi  : [%d,%d,%d,%d]", roi.x, roi.y,
                             roi.width, roi.height);
        }
        // Unlike the plan name, the mobile coefficients are optional: without them the mobile
        // network uses the ordinary pair, and without that, zeros.
        const tolm::ISettingsProvider::Value& mobile =
            config->getValue("descriptor", "garbageScorePlattMobile");
        const tolm::Point2f platt =
            (useMobileNet && mobile)
                ? mobile.asPoint2f({0, 0})
                : config->getValue("descriptor", "garbageScorePlatt").asPoint2f({0, 0});
        garbageScorePlatt_ = matcher::PlattParams(platt.x, platt.y);
    }

    LoadedNetwork network = loadNetwork(dataDir, planName, deviceClass_);
    // Both failure kinds return the same code; only the log text tells a plan that failed to load
    // from one that could not be opened.
    if (network.failure == LoadedNetwork::Failure::Load) {
        tolm::log::error("[CNNDescriptorExtractor] Failed to load network from %s",
                         network.path.c_str());
        return TOLMError::ModelNotLoaded;
    }
    if (network.failure != LoadedNetwork::Failure::None) {
        tolm::log::error("[CNNDescriptorExtractor] Failed to open network from %s",
                         network.path.c_str());
        return TOLMError::ModelNotLoaded;
    }
    tolm::log::debug("[CNNDescriptorExtractor] model loaded: %s", network.path.c_str());
    // The plan is set only after the other settings have passed their checks, and the extraction
    // methods treat a null plan as an extractor that is not initialised.
    plan_ = std::move(network.plan);
    launchOptions_ = launchOptions;
    dumpLaunchOptions(kName, deviceClass_, launchOptions_);
    return TOLMError::Ok;
}

tolm::Result<TOLMError> CNNDescriptorExtractor::validate(
    tolm::Span<const tolm::Image> images, tolm::Span<tolm::Result<TOLMError>> errors) const {
    return Validation(kName, type_).checkInputs(images, formats(), errors);
}

// The rectangle is in the coordinates of the image handed to the cropper. For a cut part that is
// the resized 250x250 part, so the centre region is applied after the part was stretched, not to
// the original image.
CropDesc CNNDescriptorExtractor::makeCropDescr(const tolm::Image& image, uint32_t index) const {
    CropDesc crop;
    crop.sourceRect = type_ == tolm::DescriptorType::Face
                          ? centerROI_
                          : tolm::Rect(0, 0, image.getWidth(), image.getHeight());
    crop.canvasOffset = {0, 0};
    crop.canvasSize = {image.getWidth(), image.getHeight()};
    crop.targetSize = inputSize_;
    // The index ties the description to its image's position in the call's span.
    crop.imageIndex = index;
    crop.scale = 1.0f;
    crop.interpolation = 1;
    crop.nhwc = false;
    return crop;
}

tolm::ResultValue<TOLMError, float> CNNDescriptorExtractor::extractFromWarpedImage(
    const tolm::Image& image, tolm::IDescriptor* descriptor) const {
    return guarded([&]() -> tolm::ResultValue<TOLMError, float> {
        const TOLMError invalid = Validation(kName, type_).checkInput(image, formats(), 0);
        if (invalid != TOLMError::Ok) return {invalid, 0.0f};
        if (!descriptor) {
            tolm::log::error("[CNNDescriptorExtractor] Descriptor is null.");
            return {TOLMError::InvalidDescriptor, 0.0f};
        }
        CNNDescriptor* own = ours(descriptor, "Output");
        if (!own) return {TOLMError::InvalidDescriptor, 0.0f};
        if (!plan_) {
            tolm::log::error("[CNNDescriptorExtractor] Neural network is not loaded.");
            return {TOLMError::ModuleNotInitialized, 0.0f};
        }
        if (own->getModelVersion() != version_) {
            tolm::log::error(
                "[CNNDescriptorExtractor] Invalid descriptor model version %d; should be (%d).",
                static_cast<int>(own->getModelVersion()), static_cast<int>(version_));
            return {TOLMError::IncompatibleModelVersions, 0.0f};
        }
        // Blocks until decoding is done, which keeps the caller's image and the one-element span
        // valid for the whole run. With a single image the batch limit on older versions does not
        // matter, so it is not tested here.
        const float score =
            extractAsync(tolm::Span<const tolm::Image>(&image, 1), own, nullptr, nullptr, {}).get();
        return {TOLMError::Ok, score};
    });
}

// Argument errors are thrown from the call itself, before a future exists, whereas failures of the
// started work arrive through the returned future. A caller must handle both. The images, outputs
// and score span have to stay valid until that future completes.
orix::future<float> CNNDescriptorExtractor::extractFromWarpedImageBatchAsync(
    tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
    tolm::IDescriptor* aggregation, tolm::Span<float> garbageScores) const {
    if (images.empty()) {
        tolm::log::error("[%s] one of the input spans was empty!", kName);
        throw tolm::Exception(TOLMError::InvalidSpanSize);
    }
    // One score slot per image is required even when only an aggregation is requested.
    if (garbageScores.size() != images.size()) {
        tolm::log::error("[%s] Input spans must be of the same size!", kName);
        throw tolm::Exception(TOLMError::InvalidSpanSize);
    }
    if (validateInputs_) {
        // The empty error span asks for no per-image results; only the overall code is used.
        const TOLMError invalid = validate(images, {}).getError();
        if (invalid != TOLMError::Ok) throw tolm::Exception(invalid);
    }
    // Versions 44 and 45 accept a single image through this entry point but refuse two or more;
    // from 46 on larger batches are allowed.
    if (images.size() >= 2 && version_ <= 45) {
        tolm::log::error(
            "[CNNDescriptorExtractor] Model of version %i doesnt support batch computing",
            static_cast<int>(version_));
        throw tolm::Exception(TOLMError::Internal);
    }
    if (!batch && !aggregation) {
        tolm::log::error(
            "[CNNDescriptorExtractor] descriptor batch or aggregated descriptor must be not "
            "nullptr.");
        throw tolm::Exception(TOLMError::InvalidInput);
    }
    if (!plan_) {
        tolm::log::error("[CNNDescriptorExtractor] Neural network is not loaded.");
        throw tolm::Exception(TOLMError::ModuleNotInitialized);
    }
    CNNDescriptorBatch* ownBatch = nullptr;
    if (batch) {
        ownBatch = dynamic_cast<CNNDescriptorBatch*>(batch);
        if (!ownBatch) {
            tolm::log::error("[CNNDescriptorExtractor] batch was not made by this library.");
            throw tolm::Exception(TOLMError::InvalidDescriptorBatch);
        }
        // The capacity may exceed the number of images: a batch of 8 accepts 5 images but not 9.
        if (ownBatch->getMaxCount() < images.size()) {
            tolm::log::error(
                "[CNNDescriptorExtractor] batch is too small. Actual size %i. Need: %i",
                static_cast<int>(ownBatch->getMaxCount()), static_cast<int>(images.size()));
            throw tolm::Exception(TOLMError::InvalidDescriptorBatch);
        }
        if (ownBatch->getModelVersion() != version_) {
            tolm::log::error(
                "[CNNDescriptorExtractor] Invalid batch model version %d; should be (%d).",
                static_cast<int>(ownBatch->getModelVersion()), static_cast<int>(version_));
            throw tolm::Exception(TOLMError::IncompatibleModelVersions);
        }
    }
    CNNDescriptor* ownAggregation = nullptr;
    if (aggregation) {
        ownAggregation = ours(aggregation, "Aggregation");
        if (!ownAggregation) throw tolm::Exception(TOLMError::InvalidDescriptor);
        if (ownAggregation->getModelVersion() != version_) {
            tolm::log::error(
                "[CNNDescriptorExtractor] Invalid aggregation model version %d; should be (%d).",
                static_cast<int>(ownAggregation->getModelVersion()), static_cast<int>(version_));
            throw tolm::Exception(TOLMError::IncompatibleModelVersions);
        }
    }
    return extractAsync(images, nullptr, ownBatch, ownAggregation, garbageScores);
}

tolm::ResultValue<TOLMError, float> CNNDescriptorExtractor::extractFromWarpedImageBatch(
    tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
    tolm::IDescriptor* aggregation, tolm::Span<float> garbageScores) const {
    return guarded([&]() -> tolm::ResultValue<TOLMError, float> {
        // The asynchronous form is both called and waited for inside the guard, so its immediate
        // throws and its later failures turn into result codes alike.
        return {TOLMError::Ok,
                extractFromWarpedImageBatchAsync(images, batch, aggregation, garbageScores).get()};
    });
}

tolm::Result<TOLMError> CNNDescriptorExtractor::extractFromWarpedImageBatch(
    tolm::Span<const tolm::Image> images, tolm::IDescriptorBatch* batch,
    tolm::Span<float> garbageScores) const {
    // With no aggregation to write to, a null batch leaves no output at all and is answered with
    // InvalidInput.
    return extractFromWarpedImageBatch(images, batch, nullptr, garbageScores).getError();
}

orix::future<void> CNNDescriptorExtractor::startPart(const std::shared_ptr<ExtractContext>& context,
                                                     tolm::Span<const tolm::Image> images,
                                                     uint32_t part,
                                                     nurlo::MemoryResidence residence,
                                                     bool& copied) const {
    orix::future<ImageTransferResult> transferred;
    // The type is tested first because partRois_ is empty for human models and must not be
    // indexed. A face region of (0, 0, 250, 250) is passed on uncut, while (0, 0, 250, 125) goes
    // through the host copy.
    if (type_ != tolm::DescriptorType::Face || sameRect(partRois_[part], kWholeWarp)) {
        transferred = transferImagesAsync(residence, images, context->deviceId);
    } else {
        // The copy is waited for here, on the calling thread, before any cutting task is queued.
        // Later parts can then read the shared copies without locking, as nothing writes to them
        // again. The flag is set after the wait, so it marks a finished copy.
        if (!copied) {
            context->cpuCopies =
                transferImagesAsync(nurlo::MemoryResidence::Host, images, -1).get();
            copied = true;
        }
        const tolm::Rect roi = partRois_[part];
        // The task captures the region by value and holds the context, so it does not depend on
        // the extractor object or on this stack frame.
        transferred = nurlo::runtime::pushF([context, part, roi] {
                          context->parts[part] = cutPart(context->cpuCopies.images, roi);
                      }).then([context, part, residence] {
            // The span refers to images stored in the context, which the later steps of this part
            // keep alive while the transfer reads them.
            return transferImagesAsync(residence, spanOf(context->parts[part]), context->deviceId);
        });
    }
    return std::move(transferred)
        .then([context, part](ImageTransferResult&& result) {
            // The result is stored before the crop starts because the cropper receives only a span
            // over these images; a local would be gone while the asynchronous crop still reads it.
            context->transfers[part] = std::move(result);
            return Cropper::get(context->deviceClass)
                .padCropResizeAsync(
                    spanOf(context->transfers[part].images),
                    tolm::Span<const CropDesc>(context->cropDescs.data(), context->imageCount()),
                    context->normalization, nullptr, context->deviceId);
        })
        .then([context, part](Crop&& crop) { context->crops[part] = std::move(crop); });
}

orix::future<float> CNNDescriptorExtractor::extractAsync(tolm::Span<const tolm::Image> images,
                                                         CNNDescriptor* descriptor,
                                                         CNNDescriptorBatch* batch,
                                                         CNNDescriptor* aggregation,
                                                         tolm::Span<float> garbageScores) const {
    const uint32_t n = images.size();
    const bool face = type_ == tolm::DescriptorType::Face;
    auto context = std::make_shared<ExtractContext>();
    context->cropDescs.reserve(n);
    // One description per image, shared by all parts of the call.
    for (uint32_t i = 0; i < n; ++i) context->cropDescs.push_back(makeCropDescr(images[i], i));
    if (face) {
        for (int c = 0; c < 3; ++c) {
            // The config gives mean and sigma as fractions of the 8-bit range, while the cropper
            // works on pixel values: a mean of 0.5 becomes 127.5. Human models keep the context's
            // default normalisation.
            context->normalization.mean[c] = static_cast<float>(mean_[c] * 255.0);
            context->normalization.std[c] = static_cast<float>(sigma_[c] * 255.0);
        }
    }
    // Settings are copied into the context so that the later steps, which run on other threads,
    // need nothing from this object.
    context->plan = plan_;
    context->deviceClass = deviceClass_;
    context->launchOptions = launchOptions_;
    context->descriptor = tolm::Ref<CNNDescriptor>(descriptor);
    context->aggregation = tolm::Ref<CNNDescriptor>(aggregation);
    context->batch = tolm::Ref<CNNDescriptorBatch>(batch);
    context->garbageScores = garbageScores;
    context->numCrops = numCrops_;
    // The sums are sized to the descriptor length and the weights to the image count, starting at
    // 1. Without an aggregation they are left unsized.
    if (aggregation) {
        context->keptSum.assign(aggregation->getDescriptorLength(), 0.0f);
        context->droppedSum.assign(aggregation->getDescriptorLength(), 0.0f);
        context->weights.assign(n, 1.0f);
    }
    const nurlo::MemoryResidence residence = memoryResidence(deviceClass_);
    context->deviceId = getDeviceId(residence, launchOptions_);
    context->useMobileNet = useMobileNet_;
    context->type = type_;
    context->version = version_;
    context->garbageScorePlatt = garbageScorePlatt_;
    context->filterAggregation = filterAggregation_;
    // The three lists get their final size before the first part starts. Parts running at the same
    // time then write only to their own slot, and no growth can move the slots under them.
    context->parts.resize(numCrops_);
    context->transfers.resize(numCrops_);
    context->crops.resize(numCrops_);

    // Each part ends once its crop is stored; the join waits for all of them,
    // so no part still reads the caller's images when the call ends.
    std::vector<orix::future<void>> parts;
    parts.reserve(numCrops_);
    // A plain bool is enough: it is touched only by this loop's thread, not by the queued tasks.
    bool copied = false;
    for (uint32_t i = 0; i < numCrops_; ++i) {
        // A part that cannot start (a refused device transfer) fails the
        // call through its future, after the parts already started.
        try {
            parts.push_back(startPart(context, images, i, residence, copied));
        } catch (...) {
            // The future is taken first and the exception stored after, so the failure joins the
            // list as an ordinary failed part. The loop stops there, since the call can no longer
            // succeed.
            orix::promise<void> failed;
            parts.push_back(failed.get_future());
            failed.set_exception(std::current_exception());
            break;
        }
    }
    // The join hands the context on as its value. The crops are complete at this point, so they
    // can be read here without further waiting.
    return joinAll(parts, context).then([](std::shared_ptr<ExtractContext>&& joined) {
        nurlo::BindContext bindings;
        for (uint32_t i = 0; i < joined->numCrops; ++i) {
            // The names must match the plan's inputs: one part is bound as "data", three parts as
            // "data0", "data1" and "data2".
            const std::string name =
                joined->numCrops == 1 ? std::string("data") : "data" + std::to_string(i);
            bindings.add(name, joined->crops[i].tensor);
        }
        return nurlo::runtime::push(joined->plan, std::move(bindings), joined->launchOptions,
                                    nurlo::runtime::ProgramLinkOptions())
            .then([joined](nurlo::runtime::Result&& result) {
                // The capture keeps the context, and with it the bound crops and the output
                // objects, alive until the plan has run. The decoder's return value becomes the
                // float that the caller's future delivers.
                joined->result = std::move(result);
                return DescriptorDecoder::decode(*joined);
            });
    });
}

}  // namespace tolm_internal
