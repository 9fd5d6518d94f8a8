// The engine's component factories: one row each over the shared frame
// (announce, provider check, settings reads and range checks, runtime start,
// device resolution, the component's create).
#include <tolm/Log.h>

#include <cstring>
#include <utility>

#include "AsyncContext.h"
#include "Detector/HumanDetector.h"
#include "Detector/MTCNNDetector.h"
#include "Estimator/AGS/AGSEstimator.h"
#include "Estimator/Attribute/AttributeEstimator.h"
#include "Estimator/Background/BackgroundEstimator.h"
#include "Estimator/BlackWhite/BlackWhiteEstimator.h"
#include "Estimator/BestShot/BestShotQualityEstimator.h"
#include "Estimator/Child/ChildEstimator.h"
#include "Estimator/Credibility/CredibilityCheckEstimator.h"
#include "Estimator/DepthEstimator/DepthEstimator.h"
#include "Estimator/Emotions/EmotionsEstimator.h"
#include "Estimator/Eye/EyeEstimator.h"
#include "Estimator/EyeBrow/EyeBrowEstimator.h"
#include "Estimator/FacialHair/FacialHairEstimator.h"
#include "Estimator/FishEye/FishEyeEstimator.h"
#include "Estimator/FlyingFaces/LivenessFlyingFacesEstimator.h"
#include "Estimator/Gaze/GazeEstimator.h"
#include "Estimator/LivenessOneShotRGBEstimator/LivenessOneShotRGBEstimator.h"
#include "Estimator/Glasses/GlassesEstimator.h"
#include "Estimator/HeadAndShouldersLivenessEstimator/HeadAndShouldersLivenessEstimator.h"
#include "Estimator/HeadPose/HeadPoseEstimator.h"
#include "Estimator/HeadWear/HeadWearEstimator.h"
#include "Estimator/LivenessFPREstimator/LivenessFPREstimator.h"
#include "Estimator/LivenessFlowEstimator/LivenessFlowEstimator.h"
#include "Estimator/MedicalMask/MedicalMaskEstimator.h"
#include "Estimator/LivenessRGBMEstimator/LivenessRGBMEstimator.h"
#include "Estimator/LivenessIREstimator/LivenessIREstimator.h"
#include "Estimator/HumanAttribute/HumanAttributeEstimator.h"
#include "Estimator/Mouth/MouthEstimator.h"
#include "Estimator/Quality/QualityEstimator.h"
#include "Estimator/NaturalLight/NaturalLightEstimator.h"
#include "Estimator/Orientation/OrientationEstimator.h"
#include "Estimator/Overlap/OverlapEstimator.h"
#include "Estimator/PPE/PPEEstimator.h"
#include "Estimator/PortraitStyle/PortraitStyleEstimator.h"
#include "Estimator/RedEye/RedEyeEstimator.h"
#include "SDK/Engine/FactoryFrame.h"
#include "SDK/Engine/KorvaneSDK.h"
#include "Warper/HumanWarper.h"
#include "Warper/Warper.h"

namespace tolm_internal {

using tolm::TOLMError;
using Frontend = KorvaneSDKFrontend;

namespace {

// Two wordings for a provider that cannot be found. The quality and one-shot rows report the
// first, the depth and eyebrow rows the second, so merging them would change the log text of two
// factories.
constexpr const char* kProviderWasNull = "[EstimatorFactory] settings provider was nullptr";
constexpr const char* kProviderMissingBang = "[EstimatorFactory] Failed to find settings provider!";

// Factories that read a list of float settings (each checked right after its
// read when it has a message) and hand them, in order, to `create`.
template <typename R, size_t N, typename Create>
R thresholdsRow(const FactorySite& site, Frontend& engine, const FactorySpec& s,
                const tolm::LaunchOptions* options, const char* section,
                const FloatSetting (&settings)[N], Create&& create) {
    // N is deduced from the settings table, so the array below grows with it, and values[i]
    // belongs to row i of the table. Adding a row in the middle shifts the later indexes that the
    // create callback uses, and since the values are plain floats the compiler will not notice. A
    // failed read or check returns InvalidConfig before create is called, so no component is made
    // from a partly filled array.
    return runFactory<R>(site, engine, s, options, [&](FactoryCall& call) -> R {
        float values[N];
        if (!call.readChecked(section, settings, N, values)) return R(TOLMError::InvalidConfig);
        // The array lives in this lambda's frame, so the pointer is good only until create
        // returns. The callbacks below take single floats out of it and do not pass the pointer
        // itself on.
        return create(call, static_cast<const float*>(values));
    });
}

}  // namespace

// --- Face detector -------------------------------------------------------------

Frontend::RV<tolm::IDetector> Frontend::createDetector(tolm::ObjectDetectorClassType type,
                                                       tolm::SensorType sensor, Options options) {
    using R = RV<tolm::IDetector>;
    // In the estimator rows the first field holds the announcement. It is null here, and the debug
    // call below announces the detector instead, with its type number.
    FactorySpec s = FactorySpec{nullptr, ProviderRule::Required,
                                "[DetectorFactory] failed to init ISettingsProvider"};
    tolm::log::debug("[DetectorFactory] Creating detector. Type %i", static_cast<int>(type));
    // The explicit R lets the lambda mix bare error codes with the result of buildComponent;
    // without it the differing return types could not be deduced. The same form recurs in the rows
    // that can fail before building.
    return runFactory<R>(KORVANE_FACTORY_SITE, *this, s, options, [&](FactoryCall& call) -> R {
        uint32_t resolved = static_cast<uint32_t>(type);
        // Only the default type consults the settings; an explicit type skips the read. The
        // comparison is exact, so "facedetv2" is refused with InvalidConfig. The fallback text
        // FaceDetV2 gives 5, the one number that passes the test below without a log line.
        if (type == tolm::ObjectDetectorClassType::FACE_DET_DEFAULT) {
            const char* text = call.readString("system", "defaultDetectorType", "FaceDetV2");
            if (std::strcmp(text, "FaceDetV1") == 0)
                resolved = 4;
            else if (std::strcmp(text, "FaceDetV2") == 0)
                resolved = 5;
            else if (std::strcmp(text, "FaceDetV3") == 0)
                resolved = 6;
            else {
                tolm::log::error("[DetectorFactory] failed to parse detectorType: %s", text);
                return TOLMError::InvalidConfig;
            }
            tolm::log::debug("Detector type is %d", static_cast<int>(resolved));
        }
        // This is a report and not a failure: creation goes on. With FaceDetV3 in the settings,
        // resolved is 6, the error is logged and the second version is still built below.
        if (resolved != 5)
            tolm::log::error(
                "[DetectorFactory] Invalid detector type: %d! FaceDetV2 was set instead!",
                static_cast<int>(resolved));
        // Tested after the type is settled, so an unknown detector name in the settings gives
        // InvalidConfig even for an NIR request. With a usable type, NIR is refused with
        // InvalidInput and nothing is built.
        if (sensor == tolm::SensorType::NIR) {
            tolm::log::error(
                "[DetectorFactory] recognition mode error. InfraredMode is compatible with "
                "FACE_DET_V3!");
            return TOLMError::InvalidInput;
        }
        // Whatever type was asked for, the engine builds the second cascade.
        return buildComponent<R>(call, [&] {
            // The resolved number is not passed on. It serves the log lines, while the type
            // argument here is a constant.
            return MTCNNDetector::create(call.dataDirectory(), call.settings(), call.deviceClass(),
                                         call.launchOptions(),
                                         tolm::ObjectDetectorClassType::FACE_DET_V2);
        });
    });
}

// --- Estimators ------------------------------------------------------------------

Frontend::RV<tolm::IOrientationEstimator> Frontend::createOrientationEstimator(Options options) {
    using R = RV<tolm::IOrientationEstimator>;
    // A row without settings of its own: the component gets the directory, the device class and
    // the launch options. The spec names no provider rule, so the default rule applies although
    // the lambda does not touch the provider.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating orientation estimator."}, options,
        [&](FactoryCall& call) -> R {
            // The create call is wrapped in a lambda so that deviceClass() and the other arguments
            // are evaluated when buildComponent invokes it, not when this line is reached. Working
            // them out beforehand would read them earlier than the other rows do.
            return buildComponent<R>(call, [&] {
                return OrientationEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                    call.launchOptions());
            });
        });
}

// The spec spells out the rule and the message so that a missing provider is logged under the
// HumanDetectorFactory prefix and not under that of the estimators.
Frontend::RV<tolm::IHumanDetector> Frontend::createHumanDetector(Options options) {
    using R = RV<tolm::IHumanDetector>;
    // The detector reads and checks its own settings.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[HumanDetectorFactory] Creating human detector.", ProviderRule::Required,
                    "[HumanDetectorFactory] failed to init ISettingsProvider"},
        options, [&](FactoryCall& call) -> R {
            return buildComponent<R>(call, [&] {
                // The provider is the second argument here, as it is for the face detector. The
                // estimators that take a provider have it first or last instead, so an argument
                // list copied from one of them does not fit.
                return HumanDetector::create(call.dataDirectory(), call.settings(),
                                             call.deviceClass(), call.launchOptions());
            });
        });
}

// Appears in the log as the angle estimator, which is the text to search for when tracing this
// call.
Frontend::RV<tolm::IHeadPoseEstimator> Frontend::createHeadPoseEstimator(Options options) {
    using R = RV<tolm::IHeadPoseEstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating angle estimator."},
        options, [&](FactoryCall& call) -> R {
            // Any nonzero number switches a mode on, so 1, 2 and -1 mean the same, and the
            // fallback for both modes is on. If both are set to 0, that pair is handed to
            // HeadPoseEstimator::create as it is.
            const bool byLandmarks =
                call.readInt("HeadPoseEstimator::Settings", "useEstimationByLandmarks", 1) != 0;
            const bool byImage =
                call.readInt("HeadPoseEstimator::Settings", "useEstimationByImage", 1) != 0;
            return buildComponent<R>(call, [&] {
                // Landmarks come first, then the image. Both are bool, so swapping them would
                // compile and quietly exchange the two modes.
                return HeadPoseEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                 call.launchOptions(), byLandmarks, byImage);
            });
        });
}

Frontend::RV<tolm::IOverlapEstimator> Frontend::createOverlapEstimator(Options options) {
    // The row carries no message, so thresholdsRow hands the value on without a range check; 0.01
    // is the fallback. Static storage means the table is built once and not on each call.
    static const FloatSetting kSettings[] = {{"overlapThreshold", 0.01f}};
    using R = RV<tolm::IOverlapEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating overlap estimator."},
        options, "OverlapEstimator::Settings", kSettings,
        [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return OverlapEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::IChildEstimator> Frontend::createChildEstimator(Options options) {
    // One unchecked value, which reaches the component as values[0]. It is looked up in
    // ChildEstimator::Settings, so the same key placed in another section has no effect on this
    // row.
    static const FloatSetting kSettings[] = {{"childThreshold", 0.8508f}};
    using R = RV<tolm::IChildEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating child estimator."},
        options, "ChildEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return ChildEstimator::create(call.dataDirectory(), call.deviceClass(),
                                              call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::IAGSEstimator> Frontend::createAGSEstimator(Options options) {
    using R = RV<tolm::IAGSEstimator>;
    // No threshold is read, so the row calls runFactory directly. It could not go through
    // thresholdsRow with an empty table, because C++ has no arrays of length zero from which N
    // could be deduced.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating ags estimator."},
        options, [&](FactoryCall& call) -> R {
            return buildComponent<R>(call, [&] {
                return AGSEstimator::create(call.dataDirectory(), call.deviceClass(),
                                            call.launchOptions());
            });
        });
}

Frontend::RV<tolm::IHeadAndShouldersLivenessEstimator>
Frontend::createHeadAndShouldersLivenessEstimator(Options options) {
    using R = RV<tolm::IHeadAndShouldersLivenessEstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating HeadAndShouldersLiveness estimator."}, options,
        [&](FactoryCall& call) -> R {
            // The switch sits in the shared "system" section and not in one of the estimator's
            // own. Its fallback is 0, so the estimator is off unless the settings turn it on, and
            // any nonzero number does so. The test comes before buildComponent, so BetaModeOff is
            // returned without the component being created.
            if (call.readInt("system", "betaMode", 0) == 0) {
                tolm::log::error(
                    "[EstimatorFactory] HeadAndShouldersLivenessEstimator available only in "
                    "betaMode.");
                return TOLMError::BetaModeOff;
            }
            return buildComponent<R>(call, [&] {
                // The provider comes last, after the launch options, whereas the human attribute
                // and medical mask components take it first.
                return HeadAndShouldersLivenessEstimator::create(
                    call.dataDirectory(), call.deviceClass(), call.launchOptions(),
                    call.settings());
            });
        });
}

Frontend::RV<tolm::IAttributeEstimator> Frontend::createAttributeEstimator(Options options) {
    // Row 0 is the gender limit and row 1 the adult limit. The fallbacks differ, 0.5 and 0.2, so
    // exchanging the rows without the indexes below would change results even with no settings
    // given.
    static const FloatSetting kSettings[] = {{"genderThreshold", 0.5f}, {"adultThreshold", 0.2f}};
    using R = RV<tolm::IAttributeEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating attribute estimator."}, options,
        "AttributeEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return AttributeEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                  call.launchOptions(), values[0], values[1]);
            });
        });
}

Frontend::RV<tolm::IHumanAttributeEstimator> Frontend::createHumanAttributeEstimator(
    Options options) {
    using R = RV<tolm::IHumanAttributeEstimator>;
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating human attribute estimator."},
                         options, [&](FactoryCall& call) -> R {
                             return buildComponent<R>(call, [&] {
                                 // Takes the provider first and the directory second. This row
                                 // reads no values from the provider itself, so it has no
                                 // InvalidConfig return of its own.
                                 return HumanAttributeEstimator::create(
                                     call.settings(), call.dataDirectory(), call.deviceClass(),
                                     call.launchOptions());
                             });
                         });
}

Frontend::RV<tolm::IQualityEstimator> Frontend::createQualityEstimator(Options options) {
    // Five values without messages, so none is range checked on the way through. Their order
    // matters more than their names, because the create call below picks them up by index.
    static const FloatSetting kSettings[] = {{"blurThreshold", 0.61f},
                                             {"lightThreshold", 0.57f},
                                             {"darknessThreshold", 0.5f},
                                             {"illuminationThreshold", 0.1f},
                                             {"specularityThreshold", 0.1f}};
    using R = RV<tolm::IQualityEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating quality estimator.", ProviderRule::Required,
                    kProviderWasNull},
        options, "QualityEstimator::Settings", kSettings,
        [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                // The brace list fills the thresholds by position: blur, light, darkness,
                // illumination, specularity. That order has to agree with the one
                // SubjectiveQualityThresholds expects; since the five are floats, a mismatch would
                // compile.
                return QualityEstimator::create(
                    call.dataDirectory(), call.deviceClass(), call.launchOptions(),
                    SubjectiveQualityThresholds{values[0], values[1], values[2], values[3],
                                                values[4]});
            });
        });
}

Frontend::RV<tolm::IBlackWhiteEstimator> Frontend::createBlackWhiteEstimator(Options options) {
    // The two fallbacks are equal, so mixing up the rows would stay hidden until a settings file
    // gives them different values.
    static const FloatSetting kSettings[] = {{"colorThreshold", 0.5f}, {"irThreshold", 0.5f}};
    using R = RV<tolm::IBlackWhiteEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating BlackWhite estimator."}, options,
        "BlackWhiteEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            // Read colour, then infrared; passed in that order.
            return buildComponent<R>(call, [&] {
                return BlackWhiteEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                   call.launchOptions(), values[0], values[1]);
            });
        });
}

Frontend::RV<tolm::ILivenessDepthEstimator> Frontend::createDepthEstimator(Options options) {
    using R = RV<tolm::ILivenessDepthEstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating depth estimator.", ProviderRule::Required,
                    kProviderMissingBang},
        options, [&](FactoryCall& call) -> R {
            constexpr const char* kSection = "DepthEstimator::Settings";
            // The values are read one by one and not through thresholdsRow because the two depth
            // limits have to be compared with each other, which a check of single values cannot
            // do. The limits are also not confined to 0 to 1, as the fallbacks 3000 and 100 show.
            const float maxDepth = call.readFloat(kSection, "maxDepthThreshold", 3000.0f);
            const float minDepth = call.readFloat(kSection, "minDepthThreshold", 100.0f);
            const float zero = call.readFloat(kSection, "zeroDepthThreshold", 0.66f);
            const float confidence = call.readFloat(kSection, "confidenceThreshold", 0.89f);
            // Checked after all four reads, in this order.
            if (!std::isfinite(maxDepth) || !std::isfinite(minDepth) || maxDepth < 0 ||
                minDepth < 0) {
                // The finite test is needed because comparisons with NaN are false: a NaN limit
                // would get past both the sign test and the order test below. NaN and infinity
                // therefore end here too, under the same message as negative values. A limit of
                // exactly 0 passes.
                tolm::log::error(
                    "[EstimatorFactory] max and min depth thresholds can't be nagetive!");
                return TOLMError::InvalidConfig;
            }
            // Equal limits pass. With the fallbacks the range is 100 to 3000; setting just
            // minDepthThreshold to 3500 leaves the maximum at 3000, so the call returns
            // InvalidConfig.
            if (minDepth > maxDepth) {
                tolm::log::error(
                    "[EstimatorFactory] min depth threshold can't be greater than max depth "
                    "threshold!");
                return TOLMError::InvalidConfig;
            }
            // The || stops at the first value out of range, so when both are wrong the confidence
            // check is not reached.
            if (!FactoryCall::inRange(
                    zero, 0.0f, 1.0f,
                    "[EstimatorFactory] zero depth threshold should be between 0 and 1!") ||
                !FactoryCall::inRange(
                    confidence, 0.0f, 1.0f,
                    "[EstimatorFactory] confidence threshold should be between 0 and 1!"))
                return TOLMError::InvalidConfig;
            return buildComponent<R>(call, [&] {
                // The order is maximum, minimum, zero depth, confidence. Four floats in a row give
                // the compiler nothing to check, and putting the minimum first would undo the
                // order established above.
                return DepthEstimator::create(call.dataDirectory(), call.deviceClass(),
                                              call.launchOptions(), maxDepth, minDepth, zero,
                                              confidence);
            });
        });
}

Frontend::RV<tolm::ILivenessIREstimator> Frontend::createIREstimator(Options options) {
    using R = RV<tolm::ILivenessIREstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating infra red liveness estimator."}, options,
        [&](FactoryCall& call) -> R {
            constexpr const char* kSection = "LivenessIREstimator::Settings";
            // The name serves twice: it picks the threshold key below and is then handed to
            // create, so the component learns which variant was chosen as well as its threshold.
            const char* name = call.readString(kSection, "name", "");
            // This starting value does not reach create: both accepted names overwrite it, and the
            // remaining branch returns.
            float threshold = 0.0f;
            // The name is compared byte for byte and picks the threshold key.
            if (std::strcmp(name, "universal") == 0) {
                // Each name has its own key and its own fallback, 0.5328 here and 0.76 in the next
                // branch, so tuning one variant leaves the other alone. Neither value is range
                // checked in this row.
                threshold = call.readFloat(kSection, "irUniversalThreshold", 0.5328f);
            } else if (std::strcmp(name, "ambarella") == 0) {
                threshold = call.readFloat(kSection, "irAmbarellaThreshold", 0.76f);
            } else {
                tolm::log::error(
                    "[EstimatorFactory] Failed to create IREstimator, "
                    "LivenessIREstimator::Settings, "
                    "\"name\" is incorrect. Use \"universal\" or \"ambarella\"");
                return TOLMError::InvalidConfig;
            }
            return buildComponent<R>(call, [&] {
                return LivenessIREstimator::create(call.dataDirectory(), call.deviceClass(),
                                                   call.launchOptions(), name, threshold);
            });
        });
}

Frontend::RV<tolm::ILivenessOneShotRGBEstimator> Frontend::createLivenessOneShotRGBEstimator(
    Options options) {
    using R = RV<tolm::ILivenessOneShotRGBEstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating LivenessOneShotRGBEstimator estimator.",
                    ProviderRule::Required, kProviderWasNull},
        options, [&](FactoryCall& call) -> R {
            constexpr const char* kSection = "LivenessOneShotRGBEstimator::Settings";
            // Read as a number and not folded into a bool as in the head pose row, because the
            // value itself is used again as the strategy.
            const int useMobileNet = call.readInt(kSection, "useMobileNet", 0);
            // Limited to 0 and 1 because the number is cast to Strategy further down. A 2 would
            // otherwise be passed on as a strategy and at the same time select the keys without
            // the mobile prefix, since mobile is true for 1 alone.
            if (useMobileNet != 0 && useMobileNet != 1) {
                tolm::log::error("[EstimatorFactory] useMobileNet should be 0 or 1!");
                return TOLMError::InvalidConfig;
            }
            // The switch chooses which keys are read.
            const bool mobile = useMobileNet == 1;
            // With useMobileNet at 1, mobileRealThreshold is read and realThreshold is ignored;
            // the next two reads work alike. The thresholds share the fallback 0.5, but the
            // calibration fallback is 0.99 for mobile and 0.94 otherwise.
            const float real =
                call.readFloat(kSection, mobile ? "mobileRealThreshold" : "realThreshold", 0.5f);
            const float quality = call.readFloat(
                kSection, mobile ? "mobileQualityThreshold" : "qualityThreshold", 0.5f);
            const float calibration =
                call.readFloat(kSection, mobile ? "mobileCalibrationCoeff" : "calibrationCoeff",
                               mobile ? 0.99f : 0.94f);
            // Checked in the order real, calibration, quality, which is not the order of the
            // reads. Evaluation stops at the first value out of range, so a calibration of 1.5
            // gives InvalidConfig before the quality is looked at. These checks come before the
            // warper is made, so bad settings do not cost a warper.
            if (!FactoryCall::inRange(
                    real, 0.0f, 1.0f,
                    "[EstimatorFactory] real threshold should be between 0 and 1!") ||
                !FactoryCall::inRange(
                    calibration, 0.0f, 1.0f,
                    "[EstimatorFactory] calibration value should be between 0 and 1!") ||
                !FactoryCall::inRange(
                    quality, 0.0f, 1.0f,
                    "[EstimatorFactory] quality threshold should be between 0 and 1!"))
                return TOLMError::InvalidConfig;
            // The warper comes first; its failure is this factory's.
            auto warper = createWarper();
            // The warper's error code is passed up unchanged, whereas the FPR row turns it into
            // Internal. The null test that follows covers a result that reports no error and yet
            // holds no object.
            if (warper.isError()) return warper.getError();
            if (!warper.value) {
                tolm::log::error(
                    "[EstimatorFactory] failed to create OneShot RGB Liveness estimator!");
                return TOLMError::Internal;
            }
            return buildComponent<R>(call, [&] {
                // The floats go in as real, calibration, quality, unlike the order in which they
                // were read. The warper is moved out of the local result, so this lambda is good
                // for one run and warper.value must not be used after it.
                return LivenessOneShotRGBEstimator::create(
                    call.dataDirectory(), real, calibration, quality,
                    static_cast<LivenessOneShotRGBEstimator::Strategy>(useMobileNet),
                    std::move(warper.value), call.deviceClass(), call.launchOptions());
            });
        });
}

Frontend::RV<tolm::IMouthEstimator> Frontend::createMouthEstimator(Options options) {
    // The table order is occlusion, smile, open, and the create call takes the three values in
    // that same order. With equal fallbacks, a mix-up would show only once the settings differ.
    static const FloatSetting kSettings[] = {
        {"occlusionThreshold", 0.5f}, {"smileThreshold", 0.5f}, {"openThreshold", 0.5f}};
    using R = RV<tolm::IMouthEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating smile estimator."},
        options, "MouthEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return MouthEstimator::create(call.dataDirectory(), call.deviceClass(),
                                              call.launchOptions(), values[0], values[1],
                                              values[2]);
            });
        });
}

Frontend::RV<tolm::IMedicalMaskEstimator> Frontend::createMedicalMaskEstimator(Options options) {
    // The estimator reads its own sections from the provider.
    using R = RV<tolm::IMedicalMaskEstimator>;
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating medical mask estimator."},
                         options, [&](FactoryCall& call) -> R {
                             return buildComponent<R>(call, [&] {
                                 // The argument order matches the human attribute component:
                                 // provider, directory, device class, launch options. The other
                                 // rows start with the directory or, for the best shot component,
                                 // with the engine.
                                 return MedicalMaskEstimator::create(
                                     call.settings(), call.dataDirectory(), call.deviceClass(),
                                     call.launchOptions());
                             });
                         });
}

Frontend::RV<tolm::ILivenessFlyingFacesEstimator> Frontend::createLivenessFlyingFacesEstimator(
    Options options) {
    // Both rows carry a message, so each value is checked right after its read. A realThreshold of
    // 1.2 therefore gives InvalidConfig before aggregationCoeff is read. The split message texts
    // are adjacent literals, which the compiler joins into one string.
    static const FloatSetting kSettings[] = {
        {"realThreshold", 0.98f,
         "[EstimatorFactory] LivenessFlyingFacesEstimator::realThreshold should be between 0 and "
         "1!"},
        {"aggregationCoeff", 0.5f,
         "[EstimatorFactory] LivenessFlyingFacesEstimator::aggregationCoeff should be between 0 "
         "and "
         "1!"}};
    using R = RV<tolm::ILivenessFlyingFacesEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating liveness flying faces estimator."}, options,
        "LivenessFlyingFacesEstimator::Settings", kSettings,
        [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                // values[0] is the real threshold and values[1] the aggregation coefficient. Both
                // lie between 0 and 1, so the range checks would not reveal a swap.
                return LivenessFlyingFacesEstimator::create(
                    call.dataDirectory(), call.deviceClass(), call.launchOptions(), values[0],
                    values[1]);
            });
        });
}

Frontend::RV<tolm::ILivenessFPREstimator> Frontend::createLivenessFPREstimator(Options options) {
    using R = RV<tolm::ILivenessFPREstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating liveness FPR estimator."}, options,
        [&](FactoryCall& call) -> R {
            // Read before the warper is made and passed on without a range check in this row.
            const float real =
                call.readFloat("LivenessFPREstimator::Settings", "realThreshold", 0.6f);
            // This is a complete factory call nested in the current one, on the same engine. It
            // takes no launch options, so the ones given for this estimator do not reach the
            // warper.
            auto warper = createWarper();
            // An error and an empty result are treated alike. Both become Internal, so the caller
            // does not see which code the warper factory returned.
            if (warper.isError() || !warper.value) {
                tolm::log::error("[EstimatorFactory] failed to create warper inside!");
                return TOLMError::Internal;
            }
            return buildComponent<R>(call, [&] {
                return LivenessFPREstimator::create(call.dataDirectory(), call.deviceClass(),
                                                    call.launchOptions(), warper.value, real);
            });
        });
}

Frontend::RV<tolm::ILivenessFlowEstimator> Frontend::createFaceFlowEstimator(Options options) {
    using R = RV<tolm::ILivenessFlowEstimator>;
    // The lambda does not touch the provider, which is what makes the NotNeeded rule fit. A
    // settings read added here later would need the rule changed with it.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating face flow estimator.", ProviderRule::NotNeeded},
        options, [](FactoryCall& call) {
            // This is the lambda's single return statement, so its type can be deduced and R need
            // not be spelled out as in the rows that also return error codes.
            return buildComponent<R>(call, [&] {
                return LivenessFlowEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                     call.launchOptions());
            });
        });
}

Frontend::RV<tolm::ILivenessRGBMEstimator> Frontend::createLivenessRGBMEstimator(Options options) {
    // The component reads its own section from the provider, which is required.
    using R = RV<tolm::ILivenessRGBMEstimator>;
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating LivenessRGBM estimator."}, options,
                         [](FactoryCall& call) {
                             return buildComponent<R>(call, [&] {
                                 // The provider goes last, as it does for the head-and-shoulders
                                 // and eyebrow components.
                                 return LivenessRGBMEstimator::create(
                                     call.dataDirectory(), call.deviceClass(),
                                     call.launchOptions(), call.settings());
                             });
                         });
}

Frontend::RV<tolm::IEyeEstimator> Frontend::createEyeEstimator(tolm::SensorType sensor,
                                                               Options options) {
    using R = RV<tolm::IEyeEstimator>;
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating eye estimator."}, options,
                         [&](FactoryCall& call) -> R {
                             // Any nonzero number counts as on, and on is also the fallback, so
                             // the status plan has to be switched off explicitly with 0.
                             const bool useStatusPlan =
                                 call.readInt("EyeEstimator::Settings", "useStatusPlan", 1) != 0;
                             return buildComponent<R>(call, [&] {
                                 // The sensor comes straight from the caller and is not tested
                                 // here; the face detector row, by contrast, refuses NIR.
                                 return EyeEstimator::create(call.dataDirectory(),
                                                             call.deviceClass(),
                                                             call.launchOptions(), useStatusPlan,
                                                             sensor);
                             });
                         });
}

Frontend::RV<tolm::IEmotionsEstimator> Frontend::createEmotionsEstimator(Options options) {
    using R = RV<tolm::IEmotionsEstimator>;
    // Works without a provider, like the face flow row. The lambda captures nothing, because the
    // FactoryCall supplies each argument that create needs.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating emotions estimator.", ProviderRule::NotNeeded},
        options, [](FactoryCall& call) {
            return buildComponent<R>(call, [&] {
                return EmotionsEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                 call.launchOptions());
            });
        });
}

Frontend::RV<tolm::IGazeEstimator> Frontend::createGazeEstimator(tolm::SensorType sensor,
                                                                 Options options) {
    using R = RV<tolm::IGazeEstimator>;
    // The lambda captures by reference to reach the sensor, a parameter of this function, so it
    // must not be kept beyond this call. No settings are read, hence the NotNeeded rule.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating gaze estimator.", ProviderRule::NotNeeded},
        options, [&](FactoryCall& call) {
            return buildComponent<R>(call, [&] {
                return GazeEstimator::create(call.dataDirectory(), call.deviceClass(),
                                             call.launchOptions(), sensor);
            });
        });
}

Frontend::RV<tolm::IGlassesEstimator> Frontend::createGlassesEstimator(Options options) {
    // Three separate limits with distinct fallbacks: 0.986 for no glasses, 0.57 for eyeglasses and
    // 0.506 for sunglasses. They carry no messages, so they are not range checked, and nothing
    // here requires them to stand in a given relation to one another.
    static const FloatSetting kSettings[] = {{"noGlassesThreshold", 0.986f},
                                             {"eyeGlassesThreshold", 0.57f},
                                             {"sunGlassesThreshold", 0.506f}};
    using R = RV<tolm::IGlassesEstimator>;
    return thresholdsRow<R>(KORVANE_FACTORY_SITE, *this,
                            FactorySpec{"[EstimatorFactory] Creating glasses estimator."}, options,
                            "GlassesEstimator::Settings", kSettings,
                            [](FactoryCall& call, const float* values) {
                                return buildComponent<R>(call, [&] {
                                    // The indexes follow the table: no glasses, eyeglasses,
                                    // sunglasses. Because the fallbacks differ, a changed order
                                    // would alter results even without a settings file.
                                    return GlassesEstimator::create(
                                        call.dataDirectory(), call.deviceClass(),
                                        call.launchOptions(), values[0], values[1], values[2]);
                                });
                            });
}

Frontend::RV<tolm::IBestShotQualityEstimator> Frontend::createBestShotQualityEstimator(
    Options options) {
    using R = RV<tolm::IBestShotQualityEstimator>;
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating BestShotQualityEstimator estimator "}, options,
        [&](FactoryCall& call) -> R {
            return buildComponent<R>(call, [&] {
                // The one component in these rows that is handed the engine itself, as a plain
                // pointer and as the first argument. The pointer carries no ownership, so passing
                // it does not extend the engine's lifetime.
                return BestShotQualityEstimator::create(&call.engine(), call.dataDirectory(),
                                                        call.deviceClass(), call.launchOptions());
            });
        });
}

Frontend::RV<tolm::ICredibilityCheckEstimator> Frontend::createCredibilityCheckEstimator(
    Options options) {
    // The message makes thresholdsRow check the value, so 1.5 gives InvalidConfig and no
    // component. The section read below is CredibilityEstimator::Settings, without the "Check" of
    // the class name; values placed under the longer name are not seen.
    static const FloatSetting kSettings[] = {
        {"reliableThreshold", 0.5f,
         "[EstimatorFactory] Invalid score threshold for CredibilityCheckEstimator! Should be "
         "between 0 an 1!"}};
    using R = RV<tolm::ICredibilityCheckEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating credibility check estimator."}, options,
        "CredibilityEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return CredibilityCheckEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                         call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::IHeadWearEstimator> Frontend::createHeadWearEstimator(Options options) {
    using R = RV<tolm::IHeadWearEstimator>;
    // Declared NotNeeded, as the lambda reads nothing from the settings.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating headwear estimator.", ProviderRule::NotNeeded},
        options, [&](FactoryCall& call) -> R {
            return buildComponent<R>(call, [&] {
                return HeadWearEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                 call.launchOptions());
            });
        });
}

Frontend::RV<tolm::IFacialHairEstimator> Frontend::createFacialHairEstimator(Options options) {
    using R = RV<tolm::IFacialHairEstimator>;
    // Passes the same three arguments as the headwear row but leaves the provider rule at its
    // default, so the two rows can differ in how they treat an engine without a provider.
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating facial hair estimator."}, options,
                         [&](FactoryCall& call) -> R {
                             return buildComponent<R>(call, [&] {
                                 return FacialHairEstimator::create(call.dataDirectory(),
                                                                    call.deviceClass(),
                                                                    call.launchOptions());
                             });
                         });
}

Frontend::RV<tolm::IFishEyeEstimator> Frontend::createFishEyeEstimator(Options options) {
    // The threshold is range checked because its row has a message. Dropping the message would
    // also drop the check, not just the log text.
    static const FloatSetting kSettings[] = {
        {"fishEyeThreshold", 0.5f,
         "[EstimatorFactory] FishEyeEstimator::fishEyeThreshold should be between 0 and 1!"}};
    using R = RV<tolm::IFishEyeEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating fisheye estimator."},
        options, "FishEyeEstimator::Settings", kSettings,
        [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return FishEyeEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::INaturalLightEstimator> Frontend::createNaturalLightEstimator(Options options) {
    // Checked like the fisheye threshold, with the same fallback of 0.5. The message names the
    // class and the key, so both need updating there if the key is renamed.
    static const FloatSetting kSettings[] = {
        {"naturalLightThreshold", 0.5f,
         "[EstimatorFactory] NaturalLightEstimator::naturalLightThreshold should be between 0 and "
         "1!"}};
    using R = RV<tolm::INaturalLightEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating natural light estimator."}, options,
        "NaturalLightEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return NaturalLightEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                     call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::IPPEEstimator> Frontend::createPPEEstimator(Options options) {
    using R = RV<tolm::IPPEEstimator>;
    // No settings and no provider: what the component receives is the directory, the device class
    // and the launch options.
    return runFactory<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating PPE estimator.", ProviderRule::NotNeeded}, options,
        [&](FactoryCall& call) -> R {
            return buildComponent<R>(call, [&] {
                return PPEEstimator::create(call.dataDirectory(), call.deviceClass(),
                                            call.launchOptions());
            });
        });
}

Frontend::RV<tolm::IPortraitStyleEstimator> Frontend::createPortraitStyleEstimator(
    Options options) {
    // Each of the three values has its own message and is checked on its own between 0 and 1. The
    // two style limits are not compared with each other: a notPortraitStyleThreshold of 0.9 with a
    // portraitStyleThreshold of 0.1 passes this table.
    static const FloatSetting kSettings[] = {
        {"notPortraitStyleThreshold", 0.25f,
         "[EstimatorFactory] PortraitStyleEstimator::notPortraitStyleThreshold should be between 0 "
         "and 1!"},
        {"portraitStyleThreshold", 0.5f,
         "[EstimatorFactory] PortraitStyleEstimator::portraitStyleThreshold should be between 0 "
         "and "
         "1!"},
        {"hiddenShouldersThreshold", 0.25f,
         "[EstimatorFactory] PortraitStyleEstimator::hiddenShouldersThreshold should be between 0 "
         "and 1!"}};
    using R = RV<tolm::IPortraitStyleEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating portrait style estimator."}, options,
        "PortraitStyleEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                // The indexes follow the table: not portrait style, portrait style, hidden
                // shoulders. The first and third share the fallback 0.25, so exchanging those two
                // would go unnoticed without a settings file.
                return PortraitStyleEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                      call.launchOptions(), values[0], values[1],
                                                      values[2]);
            });
        });
}

Frontend::RV<tolm::IBackgroundEstimator> Frontend::createBackgroundEstimator(Options options) {
    // Both values are checked in table order, so a backgroundThreshold out of range ends the call
    // before backgroundColorThreshold is read.
    static const FloatSetting kSettings[] = {
        {"backgroundThreshold", 0.5f,
         "[EstimatorFactory] BackgroundEstimator::backgroundThreshold should be between 0 and 1!"},
        {"backgroundColorThreshold", 0.4f,
         "[EstimatorFactory] BackgroundEstimator::backgroundColorThreshold should be between 0 and "
         "1!"}};
    using R = RV<tolm::IBackgroundEstimator>;
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this,
        FactorySpec{"[EstimatorFactory] Creating background estimator."}, options,
        "BackgroundEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                // values[0] is the background limit, values[1] the background colour limit.
                return BackgroundEstimator::create(call.dataDirectory(), call.deviceClass(),
                                                   call.launchOptions(), values[0], values[1]);
            });
        });
}

Frontend::RV<tolm::IRedEyeEstimator> Frontend::createRedEyeEstimator(Options options) {
    // Any threshold is accepted.
    static const FloatSetting kSettings[] = {{"redEyeThreshold", 0.5f}};
    using R = RV<tolm::IRedEyeEstimator>;
    // The table row has no message, which is what turns the range check off: a threshold of 2
    // would reach the component unchanged.
    return thresholdsRow<R>(
        KORVANE_FACTORY_SITE, *this, FactorySpec{"[EstimatorFactory] Creating RedEye estimator."},
        options, "RedEyeEstimator::Settings", kSettings, [](FactoryCall& call, const float* values) {
            return buildComponent<R>(call, [&] {
                return RedEyeEstimator::create(call.dataDirectory(), call.deviceClass(),
                                               call.launchOptions(), values[0]);
            });
        });
}

Frontend::RV<tolm::IEyeBrowEstimator> Frontend::createEyeBrowEstimator(Options options) {
    // Starts the runtime before it looks for the provider.
    using R = RV<tolm::IEyeBrowEstimator>;
    // The rule decides when the provider is looked for, not just whether. Changing it to plain
    // Required would move that test ahead of the runtime start, so an engine lacking both would
    // report a different failure.
    return runFactory<R>(KORVANE_FACTORY_SITE, *this,
                         FactorySpec{"[EstimatorFactory] Creating eyebrow estimator.",
                                     ProviderRule::RequiredAfterRuntime, kProviderMissingBang},
                         options, [&](FactoryCall& call) -> R {
                             return buildComponent<R>(call, [&] {
                                 // The provider is handed over last, and no value is read from it
                                 // in this row.
                                 return EyeBrowEstimator::create(
                                     call.dataDirectory(), call.deviceClass(), call.launchOptions(),
                                     call.settings());
                             });
                         });
}

// --- Warpers and the thread pool ---------------------------------------------------

// The warpers need no settings: the runtime is started, then the component made.
template <typename R, typename Create>
R warperRow(const FactorySite& site, Frontend& engine, Create&& create) {
    // The null announcement means these rows supply no text of their own, and the null options
    // mean the warpers are created without launch options. That also holds when createWarper is
    // called from inside the one-shot and FPR rows.
    return runFactory<R>(site, engine, FactorySpec{nullptr, ProviderRule::NotNeeded}, nullptr,
                         [&](FactoryCall& call) -> R {
                             // The warper rows call create directly and not through
                             // buildComponent, so the runtime has to be started here by hand. If
                             // that fails, Internal is returned and create is not reached.
                             if (!call.startRuntime()) return TOLMError::Internal;
                             return create(call);
                         });
}

Frontend::RV<tolm::IWarper> Frontend::createWarper() {
    using R = RV<tolm::IWarper>;
    // The callback ignores its FactoryCall, since Warper::create takes no directory, device class
    // or options. The parameter has to stay because warperRow passes the call to each callback.
    return warperRow<R>(KORVANE_FACTORY_SITE, *this, [](FactoryCall&) { return Warper::create(); });
}

Frontend::RV<tolm::IHumanWarper> Frontend::createHumanWarper() {
    using R = RV<tolm::IHumanWarper>;
    // Differs from the row above in the component alone; the runtime start and its Internal error
    // come from warperRow.
    return warperRow<R>(KORVANE_FACTORY_SITE, *this,
                        [](FactoryCall&) { return HumanWarper::create(); });
}

Frontend::RV<tolm::IAsyncContext> Frontend::createAsyncContext(int8_t threadCount) {
    using R = RV<tolm::IAsyncContext>;
    // Unlike the warper rows, this one goes straight to runFactory and does not call startRuntime
    // in its lambda. It needs no provider and takes no launch options.
    return runFactory<R>(KORVANE_FACTORY_SITE, *this, FactorySpec{nullptr, ProviderRule::NotNeeded},
                         nullptr, [&](FactoryCall&) -> R {
                             tolm::log::debug(
                                 "[KorvaneSDKFrontend] Creating async context with "
                                 "threadCount=%d",
                                 static_cast<int>(threadCount));
                             // The count is passed on as it came, without a check in this row. Its
                             // type limits it to -128 to 127, so a larger number is already
                             // changed by the conversion before this function sees it.
                             tolm::IAsyncContextPtr pool = AsyncContext::create(threadCount);
                             // Here create gives a bare pointer object and not a result with an
                             // error code, so null is the one sign of failure and is turned into
                             // Internal.
                             if (!pool) return TOLMError::Internal;
                             // The success code is added by hand for the same reason. The pool is
                             // moved because this local handle is not needed any more.
                             return {TOLMError::Ok, std::move(pool)};
                         });
}

}  // namespace tolm_internal
