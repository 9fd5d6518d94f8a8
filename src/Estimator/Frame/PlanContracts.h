#pragma once

// What each estimator's plans must offer: the bound input and its size, and
// the outputs its decode reads. One table serves the estimators (which check
// every result against it before decoding), the sample-plan writer and the
// contract tests, so plan and reader cannot drift apart. Standard C++ only:
// the tools include it without the SDK.

#include <cstdint>

namespace tolm_plans {

constexpr uint32_t kMaxOutputs = 15;

// One graph output: the values of one batch item that the decode reads
// (item i starts at i times the output's per-item element count) and the
// range the decode expects them in.
struct OutputContract {
    const char* name = nullptr;
    uint32_t valuesPerItem = 0;
    float low = 0.0f;
    float high = 1.0f;
};

// One plan: the file "<name>_<device suffix>.plan" in the data directory,
// input `input` of shape (N, channels, height, width) in 32-bit float, and
// `outputCount` outputs of shape (N, valuesPerItem) in this order. Plans of
// two inputs bind `secondInput` of shape (N, secondChannels, height, width)
// beside it; plans of maps give outputs of shape (N, valuesPerItem, mapSide,
// mapSide).
struct PlanContract {
    const char* name = nullptr;
    const char* input = "data";
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 3;
    // The largest input value the plan receives: 255 for raw pixel values,
    // 1 for values scaled to [0, 1] or normalised to about [-1, 1].
    float inputRange = 255.0f;
    uint32_t outputCount = 0;
    OutputContract outputs[kMaxOutputs] = {};
    const char* secondInput = nullptr;  // null: one input
    int32_t secondChannels = 0;
    int32_t mapSide = 0;  // 0: one row of values per item
};

// clang-format off
// The natural light score of a 112x112 crop of raw pixel values.
inline constexpr PlanContract kNaturalLightPlan{
    "natural_light", "data", 112, 112, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// The AGS score of a 48x48 face crop normalised as x / 128 - 127.5 / 128.
inline constexpr PlanContract kAGSPlan{
    "ags_estimation_nrlo", "data", 48, 48, 3, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// Scores of no glasses, eyeglasses and sunglasses for a 112x112 crop scaled
// by 1 / 255.
inline constexpr PlanContract kGlassesPlan{
    "glasses_estimation_nrlo", "data", 112, 112, 3, 1.0f, 1, {{"scores", 3, 0.0f, 1.0f}}};
// Head angles in degrees (yaw, pitch, roll in this order) for the central
// 48x48 of a 58x58 face crop, normalised as (x - 127.5) / 255.
inline constexpr PlanContract kHeadPosePlan{
    "angle_estimation_nrlo", "data", 48, 48, 3, 1.0f, 1, {{"angles", 3, -90.0f, 90.0f}}};
// The child score of a 112x112 crop normalised with the ImageNet mean and
// deviation.
inline constexpr PlanContract kChildPlan{
    "childnet_estimation_nrlo", "data", 112, 112, 3, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// Seven emotion scores of a 112x112 crop normalised with the ImageNet mean
// and deviation.
inline constexpr PlanContract kEmotionsPlan{
    "emotion_recognition_v2", "data", 112, 112, 3, 1.0f, 1, {{"scores", 7, 0.0f, 1.0f}}};
// The objective quality of a 74x74 crop normalised with the ImageNet mean and
// deviation: four raw values.
inline constexpr PlanContract kObjectiveQualityPlan{
    "model_subjective_quality_v1", "data", 74, 74, 3, 1.0f, 1, {{"quality", 4, 0.0f, 1.0f}}};
// The subjective quality of a 112x112 crop, normalised alike: one value per
// output for blur, light, darkness, illumination and specularity.
inline constexpr PlanContract kSubjectiveQualityPlan{
    "model_subjective_quality_v2", "data", 112, 112, 3, 1.0f, 5,
    {{"blur", 1, 0.0f, 1.0f}, {"light", 1, 0.0f, 1.0f}, {"darkness", 1, 0.0f, 1.0f},
     {"illumination", 1, 0.0f, 1.0f}, {"specularity", 1, 0.0f, 1.0f}}};
// Occlusion, smile (the calibration value, then the two smile types' scores)
// and opening of the central 224x224 square of a warp, raw pixel values.
inline constexpr PlanContract kMouthPlan{
    "mouth_estimation_v4", "data", 224, 224, 3, 255.0f, 3,
    {{"occlusion", 1, 0.0f, 1.0f}, {"smile", 3, 0.0f, 1.0f}, {"opening", 1, 0.0f, 1.0f}}};
// The ten head wear type scores of a whole warp resized to 112x112, raw
// pixel values.
inline constexpr PlanContract kHeadWearPlan{
    "head_wear_v1", "data", 112, 112, 3, 255.0f, 1, {{"types", 10, 0.0f, 1.0f}}};
// The four facial hair class scores of the central 224x224 square of a warp
// resized to 112x112, raw pixel values.
inline constexpr PlanContract kFacialHairPlan{
    "face_hair", "data", 112, 112, 3, 255.0f, 1, {{"scores", 4, 0.0f, 1.0f}}};
// The four eyebrow class scores of the central 224x224 square of a warp
// resized to 112x112, raw pixel values.
inline constexpr PlanContract kEyeBrowPlan{
    "eyebrow_estimation_v1", "data", 112, 112, 3, 255.0f, 1, {{"scores", 4, 0.0f, 1.0f}}};
// Four groups of three protective-equipment scores of a detection stretched
// to 128 wide by 256 high, normalised with the ImageNet mean and deviation.
inline constexpr PlanContract kPPEPlan{"ppe_estimation_v1",
                                       "data",
                                       128,
                                       256,
                                       3,
                                       1.0f,
                                       4,
                                       {{"group0", 3, 0.0f, 1.0f},
                                        {"group1", 3, 0.0f, 1.0f},
                                        {"group2", 3, 0.0f, 1.0f},
                                        {"group3", 3, 0.0f, 1.0f}}};
// The credibility score of a 112x112 crop of raw pixel values.
inline constexpr PlanContract kCredibilityCheckPlan{
    "credibility_check", "data", 112, 112, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// The two flying-faces liveness scores: network 0 on a 112x112 crop, network
// 1 on a 224x224 crop, both of raw pixel values.
inline constexpr PlanContract kFlyingFaces0Plan{
    "flying_faces_liveness_v3_model_0", "data", 112, 112, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
inline constexpr PlanContract kFlyingFaces1Plan{
    "flying_faces_liveness_v3_model_1", "data", 224, 224, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// Gaze yaw and pitch in radians for a 128x128 face crop normalised per
// channel as (x / 255 - mean) / std; visible light and infrared.
inline constexpr PlanContract kGazePlan{
    "gaze_v2", "data", 128, 128, 3, 1.0f, 1, {{"angles", 2, -1.6f, 1.6f}}};
inline constexpr PlanContract kGazeIRPlan{
    "gaze_ir_v2", "data", 128, 128, 3, 1.0f, 1, {{"angles", 2, -1.6f, 1.6f}}};
// Head angles (yaw, pitch, roll in degrees) on output 0 and the AGS score on
// output 1 for the central 48x48 of a 58x58 face crop of raw pixel values.
inline constexpr PlanContract kAGSAnglePlan{
    "ags_angle_estimation_nrlo", "data", 48, 48, 3, 255.0f, 2,
    {{"angles", 3, -90.0f, 90.0f}, {"ags", 1, 0.0f, 1.0f}}};
// The fish-eye score of a 224x224 crop of raw pixel values.
inline constexpr PlanContract kFishEyePlan{
    "fisheye_v1", "data", 224, 224, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// The background and background colour scores of a 112x112 portrait region
// of raw pixel values.
inline constexpr PlanContract kBackgroundPlan{
    "background_v2", "data", 112, 112, 3, 255.0f, 2,
    {{"backgroundScore", 1, 0.0f, 1.0f}, {"backgroundColorScore", 1, 0.0f, 1.0f}}};
// Scores of not a portrait, portrait and hidden shoulders for a 112x112
// square around the face of raw pixel values.
inline constexpr PlanContract kPortraitStylePlan{
    "portrait_style_v2", "data", 112, 112, 3, 255.0f, 1, {{"scores", 3, 0.0f, 1.0f}}};
// The medical mask scores of the first generation (mask, mask not in place,
// no mask, occluded face) for a 64x64 crop normalised as (x - mean) / 255.
inline constexpr PlanContract kMedicalMaskV1Plan{
    "mask_clf_v1", "data", 64, 64, 3, 1.0f, 1, {{"scores", 4, 0.0f, 1.0f}}};
// The six class scores of the second generation (mask, mask not in place,
// two no-mask classes, two occluded-face classes) for a 112x112 crop of raw
// pixel values.
inline constexpr PlanContract kMedicalMaskV3Plan{
    "mask_clf_v3", "data", 112, 112, 3, 255.0f, 1, {{"scores", 6, 0.0f, 1.0f}}};
// Four orientation scores of a whole picture resized to 640x640, raw pixel
// values.
inline constexpr PlanContract kOrientationPlan{
    "orientation", "data", 640, 640, 3, 255.0f, 1, {{"scores", 4, 0.0f, 1.0f}}};
// The overlap score of a face region resized to 80x80, normalised with the
// ImageNet mean and deviation.
inline constexpr PlanContract kOverlapPlan{
    "overlap_estimation_nrlo", "data", 80, 80, 3, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// The depth liveness score of the central 160x160 of a depth warp resized
// to 112x112, one channel mapped to about [-1, 1].
inline constexpr PlanContract kDepthPlan{
    "depth_estimation_v2_1", "data", 112, 112, 1, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// Two infrared liveness scores (the second is read) per 112x112 grey crop
// standardised by its own mean and deviation; one plan per model variant.
inline constexpr PlanContract kIRUniversalPlan{
    "ir_liveness_universal", "data", 112, 112, 1, 1.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kIRAmbarellaPlan{
    "ir_liveness_ambarella", "data", 112, 112, 1, 1.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
// Two head-and-shoulders liveness scores (the second is read): the head's
// 112x112 edge map of 0 and 1, and the shoulders' 112x112 colour region
// scaled by 1 / 255.
inline constexpr PlanContract kHeadLivenessPlan{
    "hs_head_liveness_estimation_nrlo", "data", 112, 112, 1, 1.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kShouldersLivenessPlan{
    "hs_shoulders_liveness_estimation_nrlo", "data", 112, 112, 3, 1.0f, 1,
    {{"scores", 2, 0.0f, 1.0f}}};
// The RGBM segmentation network: the frame crop as "data0" (the same values
// as planes 3 to 5 of "data1") and "data1" of eight planes (background crop,
// frame crop, two zero planes), normalised; three 112x112 maps of logits.
inline constexpr PlanContract kRGBMSegmentationPlan{
    "rgbm_liveness_pp_hand_frg", "data0", 224, 224, 3, 1.0f, 3,
    {{"map0", 1, -4.0f, 4.0f}, {"map1", 1, -4.0f, 4.0f}, {"map2", 1, -4.0f, 4.0f}},
    "data1", 8, 112};
// The RGBM liveness network over the three segmentation maps after the
// logistic: "data1" of eight 112x112 planes (maps 2, 0, 1, then zeros) and
// "data0" its first three; three scores.
inline constexpr PlanContract kRGBMLivenessPlan{
    "rgbm_liveness", "data0", 112, 112, 3, 1.0f, 3,
    {{"score0", 1, 0.0f, 1.0f}, {"score1", 1, 0.0f, 1.0f}, {"score2", 1, 0.0f, 1.0f}},
    "data1", 8};
// The colour and infrared scores of the central 160x160 square of a warp
// resized to 112x112, raw pixel values.
inline constexpr PlanContract kBlackWhitePlan{
    "black_white_and_ir_v1", "data", 112, 112, 3, 255.0f, 2,
    {{"colorScore", 1, 0.0f, 1.0f}, {"infraredScore", 1, 0.0f, 1.0f}}};
// The regression age in years, the gender score, four ethnicity scores and
// four age-class scores (the adult class first) of the central 224x224
// square of a warp resized to 112x112, normalised with the ImageNet mean and
// deviation.
inline constexpr PlanContract kAttributePlan{
    "attributes_estimation_v5", "data", 112, 112, 3, 1.0f, 4,
    {{"age", 1, 0.0f, 100.0f}, {"gender", 1, 0.0f, 1.0f}, {"ethnicity", 4, 0.0f, 1.0f},
     {"ageClasses", 4, 0.0f, 1.0f}}};
// The one-shot liveness networks: raw pixel values of a whole frame, of
// squares around the face cut to the network size around their centre, or of
// the 124x50 strip around the eyes of the aligned face; output 0 holds two
// values per item, of which each network's decode reads one.
inline constexpr PlanContract kOneShot1Plan{
    "oneshot_rgb_liveness_model_1", "data", 224, 224, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot2Plan{
    "oneshot_rgb_liveness_model_2", "data", 300, 300, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot3Plan{
    "oneshot_rgb_liveness_model_3", "data", 320, 320, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot4Plan{
    "oneshot_rgb_liveness_model_4", "data", 320, 320, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot5Plan{
    "oneshot_rgb_liveness_model_5", "data", 300, 300, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot6Plan{
    "oneshot_rgb_liveness_model_6", "data", 124, 50, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShot7Plan{
    "oneshot_rgb_liveness_model_7", "data", 160, 160, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile1Plan{
    "oslm_v3_model_1", "data", 224, 224, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile2Plan{
    "oslm_v3_model_2", "data", 224, 224, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile3Plan{
    "oslm_v3_model_3", "data", 224, 224, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile4Plan{
    "oslm_v3_model_4", "data", 224, 224, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile5Plan{
    "oslm_v3_model_5", "data", 124, 50, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kOneShotMobile6Plan{
    "oslm_v3_model_6", "data", 210, 210, 3, 255.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
// FPR liveness: the phone score of each of two wide face crops, the two
// replay scores of the bordered warp centre and the flying-faces score of a
// crop three times the face, all 224x224 (280x280 for flying faces) and
// normalised per channel.
inline constexpr PlanContract kFPRPhonePlan{
    "phone_liveness", "data", 224, 224, 3, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
inline constexpr PlanContract kFPRReplayPlan{
    "replay_liveness", "data", 224, 224, 3, 1.0f, 1, {{"scores", 2, 0.0f, 1.0f}}};
inline constexpr PlanContract kFPRFlyingFacesPlan{
    "flying_faces_liveness_v2", "data", 280, 280, 3, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// Flow liveness: two networks over the transposed optical flow of each frame
// from the reference (plane 0 horizontal, plane 1 vertical, 96x96); one
// score per frame.
inline constexpr PlanContract kFaceFlow1Plan{
    "faceflow_model_1", "data", 96, 96, 2, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
inline constexpr PlanContract kFaceFlow2Plan{
    "faceflow_model_2", "data", 96, 96, 2, 1.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// The human attributes of a whole 128x256 human warp of raw pixel values:
// the age, the scores of four three-class attributes, the nine colour scores
// (black, blue, green, grey, orange, purple, red, white, yellow) and the
// adult score.
inline constexpr PlanContract kHumanAttributesPlan{
    "human_attributes_v1", "data", 128, 256, 3, 255.0f, 15,
    {{"age", 1, 0.0f, 100.0f}, {"attribute1", 3, 0.0f, 1.0f}, {"attribute2", 3, 0.0f, 1.0f},
     {"attribute3", 3, 0.0f, 1.0f}, {"attribute4", 3, 0.0f, 1.0f}, {"black", 1, 0.0f, 1.0f},
     {"blue", 1, 0.0f, 1.0f}, {"green", 1, 0.0f, 1.0f}, {"grey", 1, 0.0f, 1.0f},
     {"orange", 1, 0.0f, 1.0f}, {"purple", 1, 0.0f, 1.0f}, {"red", 1, 0.0f, 1.0f},
     {"white", 1, 0.0f, 1.0f}, {"yellow", 1, 0.0f, 1.0f}, {"adult", 1, 0.0f, 1.0f}}};
// Descriptor networks, one per model version and network (normal, and the
// mobile network "m"), fed the centre region of a warp at 112x112 normalised
// to about [-1, 1]. Outputs per image: the descriptor (the configuration's
// length), the raw garbage value (version 46: a row whose length is scored),
// the descriptor that is aggregated and, from version 54 on, the raw
// aggregation weight (version 54 scales it, later ones floor it at 1e-8).
#define KORVANE_DESCRIPTOR_PLAN(Name, Plan, Length, Garbage, Outputs, WeightLow)              \
    inline constexpr PlanContract Name{Plan, "data", 112, 112, 3, 1.0f, Outputs,              \
                                       {{"descriptor", Length, -1.0f, 1.0f},                   \
                                        {"garbage", Garbage, Garbage > 1 ? 0.0f : -4.0f, 4.0f}, \
                                        {"aggregation", Length, -1.0f, 1.0f},                  \
                                        {"weight", 1, WeightLow, 4.0f}}};
KORVANE_DESCRIPTOR_PLAN(kDescriptor44Plan, "cnn44_descriptor", 256, 1, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor44MobilePlan, "cnn44m_descriptor", 256, 1, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor45Plan, "cnn45_descriptor", 256, 1, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor45MobilePlan, "cnn45m_descriptor", 256, 1, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor46Plan, "cnn46_descriptor", 512, 8, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor46MobilePlan, "cnn46m_descriptor", 512, 8, 3, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor54Plan, "cnn54_descriptor", 512, 1, 4, -4.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor54MobilePlan, "cnn54m_descriptor", 512, 1, 4, -4.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor56Plan, "cnn56_descriptor", 512, 1, 4, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor56MobilePlan, "cnn56m_descriptor", 512, 1, 4, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor102Plan, "cnn102_descriptor", 512, 1, 4, 0.0f)
KORVANE_DESCRIPTOR_PLAN(kDescriptor102MobilePlan, "cnn102m_descriptor", 512, 1, 4, 0.0f)
#undef KORVANE_DESCRIPTOR_PLAN
// Per 64x64 eye crop scaled by 1 / 255: three eye-state scores, then 32 and
// 6 eye landmarks as x, y pairs relative to the crop; visible light and
// infrared.
inline constexpr PlanContract kEyesPlan{
    "eyes_estimation_nrlo8", "data", 64, 64, 3, 1.0f, 3,
    {{"states", 3, 0.0f, 1.0f}, {"landmarks32", 64, 0.0f, 1.0f}, {"landmarks6", 12, 0.0f, 1.0f}}};
inline constexpr PlanContract kEyesIRPlan{
    "eyes_estimation_ir", "data", 64, 64, 3, 1.0f, 3,
    {{"states", 3, 0.0f, 1.0f}, {"landmarks32", 64, 0.0f, 1.0f}, {"landmarks6", 12, 0.0f, 1.0f}}};
// The three eye-state scores of a 64x64 crop of the larger square around an
// eye, scaled by 1 / 255.
inline constexpr PlanContract kEyeStatusPlan{
    "eye_status_estimation_nrlo", "data", 64, 64, 3, 1.0f, 1, {{"states", 3, 0.0f, 1.0f}}};
// The red-eye score of a 64x64 eye crop of raw pixel values.
inline constexpr PlanContract kRedEyePlan{
    "red_eye_v1", "data", 64, 64, 3, 255.0f, 1, {{"score", 1, 0.0f, 1.0f}}};
// clang-format on

// Every plan of every estimator, for the sample-plan writer.
inline constexpr const PlanContract* kPlanContracts[] = {
    &kNaturalLightPlan,
    &kAGSPlan,
    &kGlassesPlan,
    &kHeadPosePlan,
    &kChildPlan,
    &kEmotionsPlan,
    &kObjectiveQualityPlan,
    &kSubjectiveQualityPlan,
    &kMouthPlan,
    &kHeadWearPlan,
    &kFacialHairPlan,
    &kEyeBrowPlan,
    &kPPEPlan,
    &kCredibilityCheckPlan,
    &kFlyingFaces0Plan,
    &kFlyingFaces1Plan,
    &kGazePlan,
    &kGazeIRPlan,
    &kAGSAnglePlan,
    &kFishEyePlan,
    &kBackgroundPlan,
    &kPortraitStylePlan,
    &kMedicalMaskV1Plan,
    &kMedicalMaskV3Plan,
    &kOrientationPlan,
    &kOverlapPlan,
    &kDepthPlan,
    &kIRUniversalPlan,
    &kIRAmbarellaPlan,
    &kHeadLivenessPlan,
    &kShouldersLivenessPlan,
    &kRGBMSegmentationPlan,
    &kRGBMLivenessPlan,
    &kBlackWhitePlan,
    &kAttributePlan,
    &kOneShot1Plan,
    &kOneShot2Plan,
    &kOneShot3Plan,
    &kOneShot4Plan,
    &kOneShot5Plan,
    &kOneShot6Plan,
    &kOneShot7Plan,
    &kOneShotMobile1Plan,
    &kOneShotMobile2Plan,
    &kOneShotMobile3Plan,
    &kOneShotMobile4Plan,
    &kOneShotMobile5Plan,
    &kOneShotMobile6Plan,
    &kFPRPhonePlan,
    &kFPRReplayPlan,
    &kFPRFlyingFacesPlan,
    &kFaceFlow1Plan,
    &kFaceFlow2Plan,
    &kHumanAttributesPlan,
    &kDescriptor44Plan,
    &kDescriptor44MobilePlan,
    &kDescriptor45Plan,
    &kDescriptor45MobilePlan,
    &kDescriptor46Plan,
    &kDescriptor46MobilePlan,
    &kDescriptor54Plan,
    &kDescriptor54MobilePlan,
    &kDescriptor56Plan,
    &kDescriptor56MobilePlan,
    &kDescriptor102Plan,
    &kDescriptor102MobilePlan,
    &kEyesPlan,
    &kEyesIRPlan,
    &kEyeStatusPlan,
    &kRedEyePlan,
};

}  // namespace tolm_plans
