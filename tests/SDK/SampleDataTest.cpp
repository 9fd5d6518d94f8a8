// Every built estimator, the descriptor extractor and the human detector on
// the build's sample data directory: created through the engine (and the
// mobile engine where it offers one) with no launch options, run on the face
// road's picture, detection and warp.
#include <gtest/gtest.h>
#include <tolm/IAGSEstimator.h>
#include <tolm/IAttributeEstimator.h>
#include <tolm/IBackgroundEstimator.h>
#include <tolm/IBestShotQualityEstimator.h>
#include <tolm/IBlackWhiteEstimator.h>
#include <tolm/IChildEstimator.h>
#include <tolm/ICredibilityCheckEstimator.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IDetector.h>
#include <tolm/IEmotionsEstimator.h>
#include <tolm/IEyeEstimator.h>
#include <tolm/IEyeBrowEstimator.h>
#include <tolm/IFacialHairEstimator.h>
#include <tolm/IFishEyeEstimator.h>
#include <tolm/IGazeEstimator.h>
#include <tolm/IGlassesEstimator.h>
#include <tolm/IHeadAndShouldersLivenessEstimator.h>
#include <tolm/IHeadPoseEstimator.h>
#include <tolm/IHeadWearEstimator.h>
#include <tolm/IHumanAttributeEstimator.h>
#include <tolm/IHumanDetector.h>
#include <tolm/IHumanWarper.h>
#include <tolm/IKorvane.h>
#include <tolm/IKorvaneMobile.h>
#include <tolm/ILivenessDepthEstimator.h>
#include <tolm/ILivenessFPREstimator.h>
#include <tolm/ILivenessFlowEstimator.h>
#include <tolm/ILivenessFlyingFacesEstimator.h>
#include <tolm/IMedicalMaskEstimator.h>
#include <tolm/ILivenessRGBMEstimator.h>
#include <tolm/ILivenessIREstimator.h>
#include <tolm/ILivenessOneShotRGBEstimator.h>
#include <tolm/IMouthEstimator.h>
#include <tolm/INaturalLightEstimator.h>
#include <tolm/IOrientationEstimator.h>
#include <tolm/IOverlapEstimator.h>
#include <tolm/IPPEEstimator.h>
#include <tolm/IPortraitStyleEstimator.h>
#include <tolm/IQualityEstimator.h>
#include <tolm/IRedEyeEstimator.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>

#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Image/ImageCv.h"
#include "support/ComputeThreads.h"

namespace {

using tolm::TOLMError;

// The face road's inputs: the sample picture, its first detection and the
// warp of that face.
struct Face {
    // Loaded as R8G8B8 from the data directory. The estimators that take a detection get it
    // together with this picture, since the box is in its pixel coordinates.
    tolm::Image image;
    tolm::Detection detection;
    // Filled near the end of SetUpTestSuite, so the tests check that it is valid before they use
    // it: a set-up that stopped early leaves it unfilled.
    tolm::Image warp;
    tolm::Landmarks68 landmarks68;  // of the first detection
    // Made with the same transformation as the warp. It goes with the warp alone: the picture's
    // own points would mark other pixels there.
    tolm::Landmarks5 warpedLandmarks5;  // the detection's five points in the warp
    // In the coordinates of the picture, so this one goes with image and detection.
    tolm::Landmarks5 landmarks5;        // of the first detection
};

// One parameter of the suite. Both functions return nothing and report through gtest's macros, so
// a row passes when no check in it has failed.
struct SampleRow {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits as gtest asks.
    const char* name;
    // Creates through the engine, then runs.
    std::function<void(tolm::IKorvane&, const Face&)> full;
    // The same through the mobile engine; null where it offers none.
    std::function<void(tolm::IKorvaneMobile&, const Face&)> mobile;
};

// A value the decode gives: finite and within [low, high].
void expectInRange(float value, float low = 0.0f, float high = 1.0f) {
    // A NaN would fail the two comparisons too, as it compares false with everything; this check
    // tells it apart from a finite value that is merely out of range. All three are EXPECTs, so
    // the caller goes on and its other values are still reported.
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_GE(value, low);
    EXPECT_LE(value, high);
}

// The shape most helpers here share: a null check, one estimate that must return Ok, then checks
// on the output. The first two are ASSERTs because the output means nothing after a failure. An
// ASSERT returns from this helper alone, so a row must do nothing after the call that relies on
// its success.
void naturalLight(const tolm::INaturalLightEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::NaturalLightEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    expectInRange(out.score);
    EXPECT_LE(out.status, 1);
}

// Works on the picture with the detection instead of the warp. The estimate comes back inside the
// result object, so its value is read after the error check.
void ags(const tolm::IAGSEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    auto out = estimator->estimate(face.image, face.detection);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    expectInRange(out.value);
}

void glasses(const tolm::IGlassesEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    auto out = estimator->estimate(face.warp);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    // The class is checked besides the error code: an Ok result that carries EstimationError as
    // its class fails here.
    EXPECT_NE(out.value, tolm::GlassesEstimation::EstimationError);
}

// The face's warp, or its bytes read as an infrared picture.
tolm::Image warpOf(const Face& face, bool infrared) {
    // Width, height and data pointer are passed on as they are and no pixel is converted. That
    // holds as long as a pixel of the warp takes as many bytes as one of IR_X8X8X8.
    return infrared ? tolm::Image(face.warp.getWidth(), face.warp.getHeight(),
                                  tolm::Format::IR_X8X8X8, face.warp.getData())
                    : face.warp;
}

// The flag has to match the sensor the estimator was created for: the rows pass false with
// SensorType::Visible and true with SensorType::NIR.
void gaze(const tolm::IGazeEstimatorPtr& estimator, const Face& face, bool infrared) {
    ASSERT_TRUE(estimator);
    const tolm::Image warp = warpOf(face, infrared);
    tolm::GazeEstimation out;
    // The image here is the warp, so the points must be the warped ones.
    ASSERT_EQ(estimator->estimate(warp, face.warpedLandmarks5, out).getError(), TOLMError::Ok);
    for (float angle : {out.yaw, out.pitch}) {
        EXPECT_TRUE(std::isfinite(angle));
        // The angles are in degrees: 1.6 radians is 1.6 * 180 / 3.14159 = 91.67, rounded outwards
        // to 92 so that a value right at the limit still passes.
        EXPECT_GE(angle, -92.0f);  // the contract's +-1.6 radians
        EXPECT_LE(angle, 92.0f);
    }
}

bool finite(const tolm::HeadPoseEstimation& pose) {
    // One NaN or infinite angle is enough to make the whole pose count as not finite.
    return std::isfinite(pose.pitch) && std::isfinite(pose.yaw) && std::isfinite(pose.roll);
}

// The landmarks mode on the face's 68 points where it is on, the image mode
// on its detection.
void headPose(const tolm::IHeadPoseEstimatorPtr& estimator, const Face& face, bool byLandmarks) {
    ASSERT_TRUE(estimator);
    tolm::HeadPoseEstimation fitted;
    // Called in both modes on purpose. With the landmarks mode off the call has to be refused with
    // Internal, so the refusal is tested as well. It is an EXPECT so that a wrong answer here does
    // not keep the image mode below from being tested.
    EXPECT_EQ(estimator->estimate(face.landmarks68, fitted).getError(),
              byLandmarks ? TOLMError::Ok : TOLMError::Internal);
    // After a refused call fitted holds no result, so it is read just when the mode is on.
    if (byLandmarks) {
        EXPECT_TRUE(finite(fitted));
    }
    tolm::HeadPoseEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(finite(out));
    // The limit of 90 degrees is put on the image mode; the pose fitted to the landmarks above
    // only has to be finite.
    for (float angle : {out.pitch, out.yaw, out.roll}) {
        EXPECT_GE(angle, -90.0f);
        EXPECT_LE(angle, 90.0f);
    }
}

void child(const tolm::IChildEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::ChildEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    expectInRange(out.score);
    // The flag must agree with the score under a strict comparison: 0.86 makes a child, exactly
    // 0.8508f does not. If the estimator's threshold changes, this number has to change with it.
    EXPECT_EQ(out.isChild, out.score > 0.8508f);
}

void emotions(const tolm::IEmotionsEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::EmotionsEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    // The scores are checked one by one; their sum is not looked at.
    for (float score : out.scores) expectInRange(score);
}

// Calls two overloads of estimate on the same warp. The type of the output picks the overload,
// Quality for the first and SubjectiveQuality for the second.
void quality(const tolm::IQualityEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::Quality q;
    ASSERT_EQ(estimator->estimate(face.warp, q).getError(), TOLMError::Ok);
    for (float v : {q.light, q.dark, q.gray, q.blur}) expectInRange(v);
    tolm::SubjectiveQuality s;
    ASSERT_EQ(estimator->estimate(face.warp, s).getError(), TOLMError::Ok);
    for (float v : {s.blur, s.light, s.darkness, s.illumination, s.specularity}) expectInRange(v);
    // Both flags are set strictly below their threshold: a blur of 0.60 sets blurBelow, one of
    // exactly 0.61f does not. The f suffix matters, since 0.61 as a double is a slightly different
    // number and a float at the edge could then fall on the other side.
    EXPECT_EQ(s.blurBelow, s.blur < 0.61f);
    EXPECT_EQ(s.specularityBelow, s.specularity < 0.1f);
}

void mouth(const tolm::IMouthEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::MouthEstimationExtended out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    // These five need only be finite; of them, smile alone is also held to [0, 1] below.
    for (float v : {out.opened, out.smile, out.occluded, out.smileTypeScore1, out.smileTypeScore2})
        EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(out.smile, 0.0f);
    EXPECT_LE(out.smile, 1.0f);
    // An index with three possible values, 0 to 2.
    EXPECT_GE(out.smileType, 0);
    EXPECT_LE(out.smileType, 2);
}

// Class scores finite and in [0, 1], the class index in range.
template <size_t N>
void classScores(const float (&scores)[N], int index) {
    // N is deduced from the array that is passed, so the bound on the index follows its length:
    // three scores allow the indices 0, 1 and 2. Whether the index belongs to the highest score is
    // not checked.
    for (float s : scores) {
        EXPECT_TRUE(std::isfinite(s));
        EXPECT_GE(s, 0.0f);
        EXPECT_LE(s, 1.0f);
    }
    EXPECT_GE(index, 0);
    EXPECT_LT(index, static_cast<int>(N));
}

void headWear(const tolm::IHeadWearEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::HeadWearEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    // Type and state are two separate classifications, each with its own scores and index. Their
    // arrays may differ in length, as classScores deduces N anew for each call.
    classScores(out.typeScores, out.type);
    classScores(out.stateScores, out.state);
}

void facialHair(const tolm::IFacialHairEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::FacialHairEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    classScores(out.scores, out.result);
}

void eyeBrow(const tolm::IEyeBrowEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::EyeBrowEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    classScores(out.scores, out.result);
}

void ppe(const tolm::IPPEEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    auto out = estimator->estimate(face.image, face.detection);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    // The groups are checked for their scores alone; the 0 is a filler index that passes for an
    // array of any length. The loop variable must stay a reference: a plain auto would turn the
    // inner array into a pointer, and classScores could no longer deduce N.
    for (const auto& group : out.value.scores) classScores(group, 0);
}

// Bodies with 17 keypoints each in the whole picture; the smallest region
// the detector takes runs through every level of the network too.
void humanDetector(const tolm::IHumanDetectorPtr& detector, const Face& face) {
    ASSERT_TRUE(detector);
    // A named variable, as the span below is built from its address and needs it alive during the
    // call.
    const tolm::Rect whole(0, 0, face.image.getWidth(), face.image.getHeight());
    // One picture, one search region and at most 10 bodies. The results are grouped by picture, so
    // index 0 is used from here on.
    auto found = detector->detect(tolm::Span<const tolm::Image>(&face.image, 1),
                                  tolm::Span<const tolm::Rect>(&whole, 1), 10,
                                  tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(found.getError(), TOLMError::Ok);
    const auto detections = found.value->getDetections(0);
    // Fatal when nothing is found: detections[0] is read at the end, and the redetection needs at
    // least one box to work from.
    ASSERT_GT(detections.size(), 0u);
    EXPECT_LE(detections.size(), 10u);
    // The two lists run in parallel: entry i of the landmarks belongs to detection i.
    ASSERT_EQ(found.value->getLandmarks17(0).size(), detections.size());
    for (uint32_t i = 0; i < detections.size(); ++i) {
        SCOPED_TRACE(i);
        const tolm::Detection& d = detections[i];
        EXPECT_GT(d.rect.width, 0.f);
        EXPECT_GT(d.rect.height, 0.f);
        // The lowest score accepted from a detection. The redetection below is held to a much
        // lower floor, 0.05.
        EXPECT_GE(d.score, 0.45f);
        // A detection carries the size of the picture it was found in. Redetected boxes are
        // checked differently further down.
        EXPECT_EQ(d.imageWidth, face.image.getWidth());
        EXPECT_EQ(d.imageHeight, face.image.getHeight());
        EXPECT_TRUE(found.value->getHuman(face.image, 0, i).hasLandmarks17);
    }
    // The error code alone is checked here: a region this small in the corner of the picture need
    // not contain a body.
    const tolm::Rect smallest(0, 0, 40, 40);
    EXPECT_EQ(
        detector->detectOne(face.image, smallest, tolm::HumanDetectionType::BoxOnly).getError(),
        TOLMError::Ok);

    // The bodies found, redetected: one slot per box, keypoints on the slots
    // written.
    auto again = detector->redetect(tolm::Span<const tolm::Image>(&face.image, 1), found.value,
                                    tolm::HumanDetectionType::WithLandmarks17);
    ASSERT_EQ(again.getError(), TOLMError::Ok);
    // Slot i answers to detections[i]. A body that is not found again keeps its slot, so the sizes
    // must match even when some slots stay unwritten.
    ASSERT_EQ(again.value->getSize(0), detections.size());
    ASSERT_EQ(again.value->getLandmarks17(0).size(), detections.size());
    uint32_t written = 0;
    for (uint32_t i = 0; i < detections.size(); ++i) {
        SCOPED_TRACE(i);
        const tolm::Detection& d = again.value->getDetections(0)[i];
        // A score of exactly 0 marks a slot that was not written, and its other fields are not
        // looked at. The count after the loop makes sure that not all slots were skipped this way.
        if (d.score == 0.f) continue;
        ++written;
        EXPECT_GT(d.rect.width, 0.f);
        // Differs from the detect results above: here imageWidth is the right edge of the box, cut
        // to a whole number, and not the width of the picture. A box at x = 100.5 with width 50.25
        // ends at 150.75 and gives 150.
        EXPECT_EQ(d.imageWidth, static_cast<int>(d.rect.x + d.rect.width));
        EXPECT_GE(d.score, 0.05f);
        EXPECT_LE(d.score, 1.f);
        // The first keypoint stands for the rest: a positive score shows that landmarks were
        // written to this slot too.
        EXPECT_GT(again.value->getLandmarks17(0)[i].landmarks[0].score, 0.f);
    }
    EXPECT_GT(written, 0u);
    // The overload below takes a span of spans: the outer one has an entry per picture, the inner
    // one holds that picture's boxes. The inner span needs a name because the outer one is built
    // from its address.
    tolm::Span<const tolm::Detection> list = detections;
    // The same boxes handed over as a plain list instead of the detector's result object. The
    // slots must again match them in number.
    auto spans = detector->redetect(tolm::Span<const tolm::Image>(&face.image, 1),
                                    tolm::Span<tolm::Span<const tolm::Detection>>(&list, 1),
                                    tolm::HumanDetectionType::BoxOnly);
    ASSERT_EQ(spans.getError(), TOLMError::Ok);
    EXPECT_EQ(spans.value->getSize(0), detections.size());
    EXPECT_EQ(detector->redetectOne(face.image, detections[0], tolm::HumanDetectionType::BoxOnly)
                  .getError(),
              TOLMError::Ok);
}

// A body written by hand for the picture: the face's width twice over and
// its height four times, from the top of the face down; the warper clips it.
tolm::Detection bodyOf(const Face& face) {
    // A face at x = 100, y = 50, 80 wide and 100 high gives a body at x = 60, y = 50, 160 wide and
    // 400 high. Moving left by half a face width keeps both centred on x = 140.
    const tolm::FloatRect& f = face.detection.rect;
    // The box may leave the picture: a face at x = 20 that is 80 wide gives a body starting at
    // -20. The score of 0.9 is simply written in, as no detector produced this box.
    return {{f.x - 0.5f * f.width, f.y, 2.0f * f.width, 4.0f * f.height},
            face.image.getWidth(), face.image.getHeight(), 0.9f};
}

// The body's 128 x 256 warp.
tolm::Image humanWarp(const tolm::IHumanWarperPtr& warper, const Face& face) {
    // This function returns a value, and gtest's ASSERT macros compile only in functions that
    // return void. Hence the EXPECTs, and the plain return for a null warper, which would
    // otherwise be dereferenced.
    tolm::Image out;
    EXPECT_TRUE(warper);
    if (!warper) return out;
    // A failed warp is not fatal here: the checks on size and format still run, and the image is
    // returned as it stands.
    EXPECT_EQ(warper->warp(face.image, bodyOf(face), out).getError(), TOLMError::Ok);
    EXPECT_EQ(out.getWidth(), 128);
    EXPECT_EQ(out.getHeight(), 256);
    EXPECT_EQ(out.getFormat(), tolm::Format::R8G8B8);
    return out;
}

// Every part of the body's warp, then their aggregate over two warps.
void humanAttributes(tolm::IKorvane& engine, const Face& face) {
    // This helper takes the engine and not a ready estimator, because it needs two objects from
    // it: the warper that makes the input and the estimator that reads it.
    auto warper = engine.createHumanWarper();
    ASSERT_EQ(warper.getError(), TOLMError::Ok);
    const tolm::Image warp = humanWarp(warper.value, face);
    auto made = engine.createHumanAttributeEstimator(nullptr);
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    // 0x3F is 111111 in binary: six request bits, as many as the parts checked below, which are
    // the age, four attributes and the colours.
    const auto all = static_cast<tolm::HumanAttributeRequest>(0x3F);
    // Both records come from the same warp with the same request, so their aggregate can be
    // compared with either one.
    tolm::HumanAttributeResult results[2];
    for (tolm::HumanAttributeResult& result : results)
        ASSERT_EQ(made.value->estimate(warp, all, result).getError(), TOLMError::Ok);
    tolm::HumanAttributeResult mean;
    ASSERT_EQ(made.value->aggregate(results, all, mean).getError(), TOLMError::Ok);
    // The list holds copies of the single record and the aggregate, and both go through the same
    // checks. The presence flags are asserted first, as a part's value counts only when the part
    // is present.
    for (const tolm::HumanAttributeResult& r : {results[0], mean}) {
        ASSERT_TRUE(r.age.present);
        expectInRange(r.age.value, 0.0f, 100.0f);
        for (const auto* part : {&r.attribute1, &r.attribute2, &r.attribute3, &r.attribute4}) {
            ASSERT_TRUE(part->present);
            // Three classes, so the index runs from 0 to 2.
            EXPECT_GE(part->value.classIndex, 0);
            EXPECT_LE(part->value.classIndex, 2);
            for (float score : part->value.scores) expectInRange(score);
        }
        ASSERT_TRUE(r.colors.present);
        for (float score : r.colors.value.scores) expectInRange(score);
    }
    // Exact equality is meant: the mean of two equal ages is (a + a) / 2, and doubling and halving
    // lose nothing in binary floating point. It also needs the two estimates of the same warp to
    // agree to the last bit.
    EXPECT_EQ(mean.age.value, results[0].age.value);
}

void credibility(const tolm::ICredibilityCheckEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::CredibilityCheckEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.value));
    EXPECT_GE(out.value, 0.0f);
    EXPECT_LE(out.value, 1.0f);
    // The status has to be one of the two named values, so a field left with something else fails.
    EXPECT_TRUE(out.status == tolm::CredibilityStatus::Reliable ||
                out.status == tolm::CredibilityStatus::NonReliable);
}

void flyingFaces(const tolm::ILivenessFlyingFacesEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::LivenessFlyingFacesEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.score));
    EXPECT_GE(out.score, 0.0f);
    EXPECT_LE(out.score, 1.0f);
}

// A 250x250 R16 depth warp: a face about 500 units away, sloping by one unit
// every ten pixels.
tolm::Image depthWarp() {
    tolm::Image warp(250, 250, tolm::Format::R16);
    // The pixels are written as one run of 250 * 250 values, so this relies on rows that follow
    // each other without padding.
    auto* depth = static_cast<uint16_t*>(warp.getData());
    // The division is in whole numbers, so the depth rises in steps: 480 at the first pixel, 480 +
    // 250 / 10 = 505 at (125, 125) and 480 + 498 / 10 = 529 at the last.
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) depth[y * 250 + x] = static_cast<uint16_t>(480 + (x + y) / 10);
    return warp;
}

// The face goes unused, as the input is the synthetic depth warp; the parameter is there to keep
// the signature of the other helpers.
void depth(const tolm::ILivenessDepthEstimatorPtr& estimator, const Face&) {
    ASSERT_TRUE(estimator);
    tolm::DepthEstimation out;
    ASSERT_EQ(estimator->estimate(depthWarp(), out).getError(), TOLMError::Ok);
    expectInRange(out.value);
}

// On the face road's warp in one 8-bit channel.
void infrared(const tolm::ILivenessIREstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::Image grey;
    // Converts the full area of the warp, from (0, 0) to its width and height, so grey keeps its
    // size. It is fatal on failure because grey is the estimator's input.
    ASSERT_TRUE(face.warp.convert(grey, 0, 0, face.warp.getWidth(), face.warp.getHeight(),
                                  tolm::Format::R8)
                    .isOk());
    tolm::IREstimation out;
    ASSERT_EQ(estimator->estimate(grey, out).getError(), TOLMError::Ok);
    expectInRange(out.score);
}

void headAndShoulders(const tolm::IHeadAndShouldersLivenessEstimatorPtr& estimator,
                      const Face& face) {
    ASSERT_TRUE(estimator);
    // Both estimates are made while the list is built, before either one is checked. An error in
    // the first therefore does not stop the second from running, but it does end the checks.
    for (const auto& score : {estimator->estimateHeadLiveness(face.image, face.detection),
                              estimator->estimateShouldersLiveness(face.image, face.detection)}) {
        ASSERT_EQ(score.getError(), TOLMError::Ok);
        expectInRange(score.value);
    }
}

// Every record's score and quality in [0, 1], its state one of the three;
// the batch of two faces with its aggregate alike.
void oneShot(const tolm::ILivenessOneShotRGBEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    // Shared by the single call and the batch. It uses EXPECTs only, so one bad record does not
    // hide the others, and a bad state is printed.
    auto check = [](const tolm::LivenessOneShotRGBEstimation& e) {
        expectInRange(e.score);
        expectInRange(e.quality);
        EXPECT_TRUE(e.state >= 0 && e.state <= 2) << e.state;
    };
    tolm::LivenessOneShotRGBEstimation out;
    // Picture, detection and landmarks must share one coordinate system, so these are the five
    // points of the picture and not those of the warp.
    ASSERT_EQ(estimator->estimate(face.image, face.detection, face.landmarks5, out).getError(),
              TOLMError::Ok);
    check(out);
    // The same face twice. The arrays of images, detections, landmarks and results run in
    // parallel, entry i of each belonging to face i, and so have the same length.
    const tolm::Image images[2] = {face.image, face.image};
    const tolm::Detection detections[2] = {face.detection, face.detection};
    const tolm::Landmarks5 landmarks[2] = {face.landmarks5, face.landmarks5};
    tolm::LivenessOneShotRGBEstimation batch[2];
    tolm::LivenessOneShotRGBEstimation mean;
    // The aggregate is returned through the last pointer, next to the records of the single faces.
    ASSERT_EQ(estimator->estimate(images, detections, landmarks, batch, -1.0f, &mean).getError(),
              TOLMError::Ok);
    for (const auto& e : batch) check(e);
    check(mean);
}

// The one-shot estimator with the mobile network set: "useMobileNet" 1 in
// the engine's settings for the creation, then as before.
template <typename Engine, typename Create>
void oneShotMobileSet(Engine& engine, const Face& face, Create&& create) {
    tolm::ISettingsProvider* settings = engine.getSettingsProvider();
    ASSERT_TRUE(settings);
    constexpr const char* kSection = "LivenessOneShotRGBEstimator::Settings";
    // Has to come before the creation, because the estimator takes its choice of network from the
    // settings as it is made.
    settings->setValue(kSection, "useMobileNet", tolm::ISettingsProvider::Value(1));
    // The creation is passed in as a callable because the two engines' methods differ: the full
    // engine's takes launch options and the mobile engine's takes no argument.
    auto made = create(engine);
    // Set back before the ASSERT below. The other way round, a failed creation would return with
    // the value still at 1, and later rows on the shared engine would be made with the mobile
    // network.
    settings->setValue(kSection, "useMobileNet", tolm::ISettingsProvider::Value(0));
    ASSERT_EQ(made.getError(), TOLMError::Ok);
    oneShot(made.value, face);
}

// Both members present and finite for every request.
void bestShot(const tolm::IBestShotQualityEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::IBestShotQualityEstimator::EstimationResult out;
    ASSERT_EQ(estimator
                  ->estimate(face.image, face.detection,
                             tolm::IBestShotQualityEstimator::estimateAll, out)
                  .getError(),
              TOLMError::Ok);
    // The members are optional, so they are tested before they are dereferenced below.
    ASSERT_TRUE(out.headPose && out.ags);
    EXPECT_TRUE(finite(*out.headPose));
    EXPECT_TRUE(std::isfinite(*out.ags));
}

void fishEye(const tolm::IFishEyeEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::FishEyeEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(out.score));
    EXPECT_GE(out.score, 0.0f);
    EXPECT_LE(out.score, 1.0f);
    // A yes or no answer kept as a number: anything besides 0 and 1 fails.
    EXPECT_TRUE(out.status == 0 || out.status == 1);
}

void background(const tolm::IBackgroundEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::BackgroundEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    for (float score : {out.backgroundScore, out.backgroundColorScore}) {
        EXPECT_TRUE(std::isfinite(score));
        EXPECT_GE(score, 0.0f);
        EXPECT_LE(score, 1.0f);
    }
    EXPECT_LE(out.status, 1);
}

// The eye rectangles of the warped five points; states and points in the
// warp.
void eyes(const tolm::IEyeEstimatorPtr& estimator, const Face& face, bool infrared) {
    ASSERT_TRUE(estimator);
    const tolm::Image warp = warpOf(face, infrared);
    // The rectangles are cut from the same image that is handed to the estimator, with the points
    // in its coordinates. Rectangles from the picture would not fit the warp.
    const tolm::EyeCropper::EyesRects rects =
        tolm::EyeCropper().cropByLandmarks5(warp, face.warpedLandmarks5);
    tolm::EyesEstimation out;
    ASSERT_EQ(estimator->estimate(warp, rects, out).getError(), TOLMError::Ok);
    // A generic lambda, as it is called with two kinds of landmark sets, one of 32 points and one
    // of 6. The limit of 250 is the side of the warp in pixels.
    const auto inWarp = [](const auto& points) {
        for (const auto& p : points.landmarks) {
            expectInRange(p.x, 0.0f, 250.0f);
            expectInRange(p.y, 0.0f, 250.0f);
        }
    };
    for (const auto* eye : {&out.leftEye, &out.rightEye}) {
        // Three states are possible, 0 to 2, for each eye on its own.
        EXPECT_LE(eye->state, 2);
        inWarp(eye->landmarks32);
        inWarp(eye->landmarks6);
    }
}

void redEye(const tolm::IRedEyeEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::RedEyeEstimation out;
    ASSERT_EQ(estimator->estimate(face.warp, face.warpedLandmarks5, out).getError(),
              TOLMError::Ok);
    for (const auto* eye : {&out.leftEye, &out.rightEye}) {
        expectInRange(eye->score);
        // The comparison is strict: a score of 0.51 sets the status, one of exactly 0.5 leaves it
        // unset.
        EXPECT_EQ(eye->status, eye->score > 0.5f);
    }
}

void portraitStyle(const tolm::IPortraitStyleEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::PortraitStyleEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    for (float score : {out.notPortraitScore, out.portraitScore, out.hiddenShouldersScore}) {
        EXPECT_TRUE(std::isfinite(score));
        EXPECT_GE(score, 0.0f);
        EXPECT_LE(score, 1.0f);
    }
    // One status value for each of the three scores, 0 to 2.
    EXPECT_LE(out.status, 2);
}

// The warp and detection forms, basic and extended. The first generation's
// scores are raw (its basic mask adds two of them), the second's normalised.
void medicalMask(const tolm::IMedicalMaskEstimatorPtr& estimator, const Face& face,
                 bool firstGeneration) {
    ASSERT_TRUE(estimator);
    // Upper limits for the checks below. Two raw scores of at most 1 add up to at most 2, which
    // bounds the first generation's basic mask. Normalised scores may pass 1 by a rounding error,
    // hence the 0.0001 on top.
    const float sum = firstGeneration ? 2.0f : 1.0001f;
    const float part = firstGeneration ? 1.0f : 1.0001f;
    // Runs four overloads in two rounds: the input, warp or picture with detection, picks one half
    // and the output type the other. The same limits apply to both rounds, and the trace names the
    // round that failed.
    for (bool onDetection : {false, true}) {
        SCOPED_TRACE(onDetection ? "detection" : "warp");
        tolm::MedicalMaskEstimation basic;
        tolm::MedicalMaskEstimationExtended extended;
        if (onDetection) {
            ASSERT_EQ(estimator->estimate(face.image, face.detection, basic).getError(),
                      TOLMError::Ok);
            ASSERT_EQ(estimator->estimate(face.image, face.detection, extended).getError(),
                      TOLMError::Ok);
        } else {
            ASSERT_EQ(estimator->estimate(face.warp, basic).getError(), TOLMError::Ok);
            ASSERT_EQ(estimator->estimate(face.warp, extended).getError(), TOLMError::Ok);
        }
        // The cast to unsigned lets one comparison cover both ends: a value of -1 would become
        // 4294967295 and fail as well.
        EXPECT_LE(static_cast<uint32_t>(basic.result), 2u);
        // The extended result has one class more than the basic one, so it runs to 3, in line with
        // its four scores below.
        EXPECT_LE(static_cast<uint32_t>(extended.result), 3u);
        EXPECT_GE(basic.subType, 0);
        // Together with the check above, the first generation is held to exactly 0.
        EXPECT_LE(basic.subType, firstGeneration ? 0 : 5);
        expectInRange(basic.mask, 0.0f, sum);
        expectInRange(basic.noMask, 0.0f, part);
        expectInRange(basic.occludedFace, 0.0f, part);
        // For the first generation the range is [0, 0], so its normalised scores must stay at
        // exactly zero.
        for (float score : basic.normalizedScores)
            expectInRange(score, 0.0f, firstGeneration ? 0.0f : 1.0001f);
        for (float score : {extended.mask, extended.noMask, extended.maskNotInPlace,
                            extended.occludedFace})
            expectInRange(score, 0.0f, part);
    }
}

void orientation(const tolm::IOrientationEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    // Takes the whole picture without a detection. The answer is one of four values, 0 to 3.
    auto out = estimator->estimate(face.image);
    ASSERT_EQ(out.getError(), TOLMError::Ok);
    EXPECT_GE(static_cast<int>(out.value), 0);
    EXPECT_LE(static_cast<int>(out.value), 3);
}

void overlap(const tolm::IOverlapEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::OverlapEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, out).getError(), TOLMError::Ok);
    expectInRange(out.value);
    // Strictly above the threshold: an overlap of 0.02 sets the flag, one of exactly 0.01f does
    // not.
    EXPECT_EQ(out.overlapped, out.value > 0.01f);
}

void rgbm(const tolm::ILivenessRGBMEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    tolm::Image background;
    // The background has to be built before the estimate can use it. The same image object goes
    // through both updates, numbered 0 and 1, and then into estimate, so the order of the three
    // calls matters.
    ASSERT_EQ(estimator->update(face.image, 0, background).getError(), TOLMError::Ok);
    ASSERT_EQ(estimator->update(face.image, 1, background).getError(), TOLMError::Ok);
    tolm::LivenessRGBMEstimation out;
    ASSERT_EQ(estimator->estimate(face.image, face.detection, background, out).getError(),
              TOLMError::Ok);
    // The default coefficients add up to 1 over scores in [0, 1].
    expectInRange(out.score);
}

// The grey test on the picture, the network on the warp.
void blackWhite(const tolm::IBlackWhiteEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    bool grey = true;
    ASSERT_EQ(estimator->estimate(face.image, grey).getError(), TOLMError::Ok);
    tolm::ImageColorEstimation out;
    // The output type selects the overload: a bool above, the estimation with its scores and
    // colour type here.
    ASSERT_EQ(estimator->estimate(face.warp, out).getError(), TOLMError::Ok);
    expectInRange(out.colorScore);
    expectInRange(out.infraredScore);
    EXPECT_LE(out.colorType, 2);
}

// Every part requested, of the warp and of a batch of one.
void attribute(const tolm::IAttributeEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    // 7 is 111 in binary, so three request bits are set, while four members are checked below: the
    // gender comes as a value and as a score.
    const auto all = static_cast<tolm::IAttributeEstimator::EstimationRequest>(7);
    tolm::AttributeEstimationResult out;
    ASSERT_EQ(estimator->estimate(face.warp, all, out).getError(), TOLMError::Ok);
    ASSERT_TRUE(out.age && out.gender && out.genderScore && out.ethnicity);
    expectInRange(*out.age, 0.0f, 100.0f);
    // The gender is a hard decision stored as a float, so the exact comparison is right;
    // genderScore is the graded value.
    EXPECT_TRUE(*out.gender == 0.0f || *out.gender == 1.0f);
    expectInRange(*out.genderScore);
    for (float score : out.ethnicity->scores) expectInRange(score);
    // The results span points at out, so the batch writes its record over that of the first call.
    // The aggregate of a single record has to equal that record, which is why the ages are
    // compared exactly.
    auto aggregate = estimator->estimate({&face.warp, 1}, all, {&out, 1});
    ASSERT_EQ(aggregate.getError(), TOLMError::Ok);
    ASSERT_TRUE(aggregate.value.age);
    EXPECT_EQ(*aggregate.value.age, *out.age);
}

void fpr(const tolm::ILivenessFPREstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    // The order counts: the round with compression comes last, and the compressed warp is asked
    // for after the loop.
    for (bool compressed : {false, true}) {
        tolm::LivenessFPREstimation out;
        ASSERT_EQ(estimator->estimate(face.image, face.detection, face.landmarks5, compressed, out)
                      .getError(),
                  TOLMError::Ok);
        for (float value : {out.replayScore, out.phoneScore, out.flyingFacesScore, out.score})
            expectInRange(value);
    }
    EXPECT_TRUE(estimator->getCompressedWarp().isValid());
}

// The face of the detection cut to 96x96 as reference, and three copies of
// it shifted by 1, 2 and 3 pixels as frames.
void flowLiveness(const tolm::ILivenessFlowEstimatorPtr& estimator, const Face& face) {
    ASSERT_TRUE(estimator);
    const tolm::FloatRect& r = face.detection.rect;
    cv::Mat picture = tolm_internal::convert::toCV::image(face.image);
    // The corners are cut to whole pixels and the box is clipped to the picture: x = -5 with width
    // 100 becomes x = 0 with width 95. Without the clipping, picture(box) would throw for a face
    // that reaches over the edge.
    const cv::Rect box = cv::Rect(static_cast<int>(r.x), static_cast<int>(r.y),
                                  static_cast<int>(r.width), static_cast<int>(r.height)) &
                         cv::Rect(0, 0, picture.cols, picture.rows);
    cv::Mat cut;
    // Stretched to a square whatever the shape of the box, so the face may be distorted a little;
    // the frames are made from this cut and share the distortion.
    cv::resize(picture(box), cut, cv::Size(96, 96));
    const tolm::Image reference =
        tolm_internal::convert::fromCV::image(cut, true, tolm::Format::R8G8B8);
    std::vector<tolm::Image> frames;
    for (double shift : {1.0, 2.0, 3.0}) {
        // The matrix maps (x, y) to (x + shift, y), so with a shift of 2 the pixel at x = 10 lands
        // at x = 12. Replicating the border fills the columns freed on the left with the edge
        // pixels instead of black.
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0);
        cv::Mat moved;
        cv::warpAffine(cut, moved, m, cut.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        frames.push_back(tolm_internal::convert::fromCV::image(moved, true, tolm::Format::R8G8B8));
    }
    // Starts as NaN so that a call that returns Ok without writing the score is caught by the
    // finite check.
    double score = std::nan("");
    ASSERT_EQ(estimator->estimate(reference, frames, score).getError(), TOLMError::Ok);
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_GE(score, 0.0);
    EXPECT_LE(score, 1.0);
}

// Every sample version extracts the warp (the default version twice, into
// identical descriptors at distance 0 from each other), batches of two
// warps from version 46 on, aggregated.
template <typename Engine, typename MakeExtractor>
void descriptors(Engine& engine, const Face& face, MakeExtractor&& makeExtractor) {
    // 0 asks for the default version; the others are asked for by number. The extractor and the
    // objects that go with it are made anew in each round, and the trace names the version that
    // failed.
    for (const uint32_t version : {0u, 44u, 45u, 46u, 54u, 56u, 102u}) {
        SCOPED_TRACE(version);
        auto extractor = makeExtractor(engine, version);
        ASSERT_EQ(extractor.getError(), TOLMError::Ok);
        // Descriptors and matcher are made for the version the extractor reports and not for the
        // one asked for, because 0 is a request and not the number of a model.
        auto first = engine.createDescriptor(extractor.value->getModelVersion());
        auto second = engine.createDescriptor(extractor.value->getModelVersion());
        ASSERT_EQ(first.getError(), TOLMError::Ok);
        ASSERT_EQ(second.getError(), TOLMError::Ok);
        auto score = extractor.value->extractFromWarpedImage(face.warp, first.value.get());
        ASSERT_EQ(score.getError(), TOLMError::Ok);
        expectInRange(score.value);
        ASSERT_EQ(extractor.value->extractFromWarpedImage(face.warp, second.value.get()).getError(),
                  TOLMError::Ok);
        auto matcher = engine.createMatcher(extractor.value->getModelVersion());
        ASSERT_EQ(matcher.getError(), TOLMError::Ok);
        auto match = matcher.value->match(first.value.get(), second.value.get());
        ASSERT_EQ(match.getError(), TOLMError::Ok);
        // Exactly 0 and not merely close: two extractions of one warp must give the same
        // descriptor bit for bit.
        EXPECT_EQ(match.value.distance, 0.0f);
        // Also skips the default, as 0 is below 46. Below this line version is therefore a real
        // model number, and the batch can be made from it directly.
        if (version < 46) continue;
        auto batch = engine.createDescriptorBatch(2, version);
        ASSERT_EQ(batch.getError(), TOLMError::Ok);
        const tolm::Image warps[2] = {face.warp, face.warp};
        float scores[2] = {-1, -1};
        // The second descriptor is used again as the target of the aggregate, which overwrites its
        // earlier content. That is fine here because the match above is already done.
        auto aggregate = extractor.value->extractFromWarpedImageBatch(
            tolm::Span<const tolm::Image>(warps, 2), batch.value.get(), second.value.get(),
            tolm::Span<float>(scores, 2));
        ASSERT_EQ(aggregate.getError(), TOLMError::Ok);
        expectInRange(aggregate.value);
        // Both warps are the same picture, so their scores must agree exactly, whatever their
        // place in the batch.
        EXPECT_EQ(scores[0], scores[1]);
        EXPECT_EQ(batch.value->getCount(), 2u);
    }
}

// The table behind both tests. A row creates its object, asserts that this worked and hands it to
// a helper above. The full engine is shared by all rows, so a row that changes a setting must put
// it back before it can return. A new estimator needs a row here, with nullptr last when the
// mobile engine has no counterpart.
const SampleRow kRows[] = {
    {"NaturalLight",
     [](tolm::IKorvane& e, const Face& f) {
         // The result holds an error and a value, and the value is used after the error check. An
         // ASSERT inside the lambda leaves the lambda alone, which works because it returns
         // nothing.
         auto made = e.createNaturalLightEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         naturalLight(made.value, f);
     },
     nullptr},
    {"AGS",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createAGSEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         ags(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         // The mobile engine's creation methods take no launch options, which is why the two
         // functions of a row are written out separately.
         auto made = e.createAGSEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         ags(made.value, f);
     }},
    {"Glasses",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createGlassesEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         glasses(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createGlassesEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         glasses(made.value, f);
     }},
    {"Gaze",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createGazeEstimator(tolm::SensorType::Visible, nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         gaze(made.value, f, false);
     },
     nullptr},
    {"GazeInfrared",
     [](tolm::IKorvane& e, const Face& f) {
         // The sensor type given here and the flag passed to gaze belong together: this estimator
         // gets the warp relabelled as infrared.
         auto made = e.createGazeEstimator(tolm::SensorType::NIR, nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         gaze(made.value, f, true);
     },
     nullptr},
    {"HeadPose",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createHeadPoseEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headPose(made.value, f, true);
     },
     // The mobile engine switches the landmarks mode off.
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createHeadPoseEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headPose(made.value, f, false);
     }},
    {"Child",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createChildEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         child(made.value, f);
     },
     nullptr},
    {"Emotions",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createEmotionsEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         emotions(made.value, f);
     },
     nullptr},
    {"Quality",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createQualityEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         quality(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createQualityEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         quality(made.value, f);
     }},
    {"Mouth",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createMouthEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         mouth(made.value, f);
     },
     nullptr},
    {"HeadWear",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createHeadWearEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headWear(made.value, f);
     },
     nullptr},
    {"FacialHair",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createFacialHairEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         facialHair(made.value, f);
     },
     nullptr},
    {"EyeBrow",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createEyeBrowEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         eyeBrow(made.value, f);
     },
     nullptr},
    {"PPE",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createPPEEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         ppe(made.value, f);
     },
     nullptr},
    {"HumanDetector",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createHumanDetector(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         humanDetector(made.value, f);
     },
     nullptr},
    {"HumanWarper",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createHumanWarper();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         // The returned warp is dropped, as its size and format are checked inside humanWarp.
         humanWarp(made.value, f);
     },
     nullptr},
    {"HumanAttributes", [](tolm::IKorvane& e, const Face& f) { humanAttributes(e, f); }, nullptr},
    {"CredibilityCheck",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createCredibilityCheckEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         credibility(made.value, f);
     },
     nullptr},
    {"LivenessFlyingFaces",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createLivenessFlyingFacesEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         flyingFaces(made.value, f);
     },
     nullptr},
    {"Depth",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createDepthEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         depth(made.value, f);
     },
     nullptr},
    {"Infrared",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createIREstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         infrared(made.value, f);
     },
     nullptr},
    {"HeadAndShouldersLiveness",
     [](tolm::IKorvane& e, const Face& f) {
         // Made only in beta mode; the engine's provider is put back after.
         tolm::ISettingsProvider& settings = *e.getSettingsProvider();
         // The mode matters at creation, so it is on for that one call. It goes back to 0 before
         // the result is checked, since a failed ASSERT would otherwise leave it on for the rows
         // that follow.
         settings.setValue("system", "betaMode", tolm::ISettingsProvider::Value(1));
         auto made = e.createHeadAndShouldersLivenessEstimator(nullptr);
         settings.setValue("system", "betaMode", tolm::ISettingsProvider::Value(0));
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         headAndShoulders(made.value, f);
     },
     nullptr},
    {"LivenessOneShotRGB",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createLivenessOneShotRGBEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         oneShot(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createLivenessOneShotRGBEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         oneShot(made.value, f);
     }},
    {"LivenessOneShotRGBMobileSet",
     [](tolm::IKorvane& e, const Face& f) {
         // The lambda's parameter repeats the engine type, so the same helper serves both engines
         // and just the creation call differs.
         oneShotMobileSet(e, f, [](tolm::IKorvane& engine) {
             return engine.createLivenessOneShotRGBEstimator(nullptr);
         });
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         oneShotMobileSet(e, f, [](tolm::IKorvaneMobile& engine) {
             return engine.createLivenessOneShotRGBEstimator();
         });
     }},
    {"BestShotQuality",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createBestShotQualityEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         bestShot(made.value, f);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createBestShotQualityEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         bestShot(made.value, f);
     }},
    {"FishEye",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createFishEyeEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         fishEye(made.value, f);
     },
     nullptr},
    {"Background",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createBackgroundEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         background(made.value, f);
     },
     nullptr},
    {"LivenessRGBM",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createLivenessRGBMEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         rgbm(made.value, f);
     },
     nullptr},
    {"LivenessFPR",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createLivenessFPREstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         fpr(made.value, f);
     },
     nullptr},
    {"LivenessFlow",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createFaceFlowEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         flowLiveness(made.value, f);
     },
     nullptr},
    {"PortraitStyle",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createPortraitStyleEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         portraitStyle(made.value, f);
     },
     nullptr},
    {"MedicalMask",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createMedicalMaskEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         medicalMask(made.value, f, false);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createMedicalMaskEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         medicalMask(made.value, f, false);
     }},
    // The first generation through the engine's own provider, put back after.
    {"MedicalMaskFirstGeneration",
     [](tolm::IKorvane& e, const Face& f) {
         tolm::ISettingsProvider* settings = e.getSettingsProvider();
         ASSERT_NE(settings, nullptr);
         // The plan is chosen by name when the estimator is created, so it has to be set first.
         settings->setValue("MedicalMaskEstimator::Settings", "planName",
                            tolm::ISettingsProvider::Value("mask_clf_v1"));
         auto made = e.createMedicalMaskEstimator(nullptr);
         // Put back before the ASSERT, so that a failed creation does not leave the first
         // generation set on the shared engine. The name is written out and not read back
         // beforehand, so it has to follow the default if that changes.
         settings->setValue("MedicalMaskEstimator::Settings", "planName",
                            tolm::ISettingsProvider::Value("mask_clf_v3"));
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         // The true selects the limits for raw scores. This row ends without a third entry, which
         // leaves mobile an empty function, just as nullptr does in other rows.
         medicalMask(made.value, f, true);
     }},
    {"Orientation",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createOrientationEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         orientation(made.value, f);
     },
     nullptr},
    {"Overlap",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createOverlapEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         overlap(made.value, f);
     },
     nullptr},
    {"BlackWhite",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createBlackWhiteEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         blackWhite(made.value, f);
     },
     nullptr},
    {"Attribute",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createAttributeEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         attribute(made.value, f);
     },
     nullptr},
    {"DescriptorExtractor",
     [](tolm::IKorvane& e, const Face& f) {
         // The helper makes one extractor per version, so it is given a way to create them instead
         // of a finished object.
         descriptors(e, f, [](tolm::IKorvane& engine, uint32_t version) {
             return engine.createExtractor(version, nullptr);
         });
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         descriptors(e, f, [](tolm::IKorvaneMobile& engine, uint32_t version) {
             return engine.createExtractor(version);
         });
     }},
    {"Eye",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createEyeEstimator(tolm::SensorType::Visible, nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         eyes(made.value, f, false);
     },
     [](tolm::IKorvaneMobile& e, const Face& f) {
         auto made = e.createEyeEstimator();
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         eyes(made.value, f, false);
     }},
    {"EyeInfrared",
     [](tolm::IKorvane& e, const Face& f) {
         // As with the gaze, the NIR sensor and the infrared flag have to be changed together.
         auto made = e.createEyeEstimator(tolm::SensorType::NIR, nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         eyes(made.value, f, true);
     },
     nullptr},
    {"RedEye",
     [](tolm::IKorvane& e, const Face& f) {
         auto made = e.createRedEyeEstimator(nullptr);
         ASSERT_EQ(made.getError(), TOLMError::Ok);
         redEye(made.value, f);
     },
     nullptr},
};

// Found by gtest through the namespace of SampleRow, so it has to stay in the same one. Without it
// a failing test would print the row as raw bytes.
void PrintTo(const SampleRow& row, std::ostream* os) { *os << row.name; }

// Holds what the rows share, the full engine and the prepared face, built once for the suite
// because creation, detection and warping need not be repeated for each row. The rows get the face
// as const, so none can change it for the next; the engine is handed over mutable, and its
// settings are shared state.
class SampleData : public ::testing::TestWithParam<SampleRow> {
protected:
    // The steps depend on each other: engine, picture, detection, then warp. A failed ASSERT
    // returns at once and leaves the later members unfilled, which is why the tests look at the
    // pointers and the warp first.
    static void SetUpTestSuite() {
        const std::string dataDir = KORVANE_SAMPLE_DATA_DIR;
        // Started first, the runtime keeps the tests' OpenCV thread count.
        ASSERT_EQ(nurlo::runtime::init(korvane_test::initOptions()), nurlo::Status::Success);
        auto engine = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
        ASSERT_EQ(engine.getError(), TOLMError::Ok);
        // A copy of the smart pointer on the heap keeps the engine alive after the local result is
        // gone, and lets TearDownTestSuite release it at a known moment instead of during static
        // destruction.
        engine_ = new tolm::IKorvanePtr(engine.value);
        face_ = new Face();
        ASSERT_TRUE(
            face_->image.load((dataDir + "/sample_face.ppm").c_str(), tolm::Format::R8G8B8).isOk());
        auto detector = engine.value->createDetector(
            tolm::ObjectDetectorClassType::FACE_DET_DEFAULT, tolm::SensorType::Visible, nullptr);
        ASSERT_EQ(detector.getError(), TOLMError::Ok);
        const tolm::Rect whole(0, 0, face_->image.getWidth(), face_->image.getHeight());
        // At most one face is asked for in the whole picture. Both landmark flags are needed, as
        // the 5 and the 68 points are read from the result below.
        auto found = detector.value->detect(tolm::Span<const tolm::Image>(&face_->image, 1),
                                            tolm::Span<const tolm::Rect>(&whole, 1), 1,
                                            tolm::DetectionType::WithLandmarks5 |
                                                tolm::DetectionType::WithLandmarks68);
        ASSERT_EQ(found.getError(), TOLMError::Ok);
        // Guards the [0] accesses that follow, which would read past the end of an empty list.
        ASSERT_GT(found.value->getDetections(0).size(), 0u);
        // Stored in the face because the detector and its result are local and end with this
        // function.
        face_->detection = found.value->getDetections(0)[0];
        face_->landmarks68 = found.value->getLandmarks68(0)[0];
        face_->landmarks5 = found.value->getLandmarks5(0)[0];
        auto warper = engine.value->createWarper();
        ASSERT_EQ(warper.getError(), TOLMError::Ok);
        // One transformation is used twice, for the pixels and for the five points, so that
        // warpedLandmarks5 fits the warp. Computing either with another transformation would break
        // the gaze, eye and red-eye rows.
        const tolm::Transformation t =
            warper.value->createTransformation(face_->detection, found.value->getLandmarks5(0)[0]);
        ASSERT_EQ(warper.value->warp(face_->image, t, face_->warp).getError(), TOLMError::Ok);
        ASSERT_EQ(warper.value
                      ->warp(found.value->getLandmarks5(0)[0], t, face_->warpedLandmarks5)
                      .getError(),
                  TOLMError::Ok);
    }
    static void TearDownTestSuite() {
        // Also right after a set-up that stopped early, as deleting a null pointer does nothing.
        // The pointers are cleared so that a repeated run of the suite does not start with
        // dangling ones.
        delete engine_;
        delete face_;
        engine_ = nullptr;
        face_ = nullptr;
    }

    static tolm::IKorvanePtr* engine_;
    static Face* face_;
};

tolm::IKorvanePtr* SampleData::engine_ = nullptr;
Face* SampleData::face_ = nullptr;

TEST_P(SampleData, EstimatesTheSampleFace) {
    // The checks are read from left to right and stop at the first that fails, so the warp is not
    // touched when face_ is null.
    ASSERT_TRUE(engine_ && face_ && face_->warp.isValid());
    // The first star reaches the smart pointer, the second the engine it holds.
    GetParam().full(**engine_, *face_);
}

TEST_P(SampleData, EstimatesTheSampleFaceThroughTheMobileEngine) {
    // An empty function converts to false; calling it would throw, so the row is reported as
    // skipped instead.
    if (!GetParam().mobile) GTEST_SKIP() << "not offered by the mobile engine";
    ASSERT_TRUE(face_ && face_->warp.isValid());
    // Created for each row and released at its end. The face still comes from the set-up with the
    // full engine, so both engines are tested on the same input.
    auto mobile = tolm::createKorvaneMobile(KORVANE_SAMPLE_DATA_DIR, nullptr, nullptr);
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    GetParam().mobile(*mobile.value, *face_);
}

// Each row runs in both tests, and the name function turns it into a readable test name such as
// Estimators/SampleData.EstimatesTheSampleFace/AGS, which can be used in a filter. Without it the
// rows would be numbered by position.
INSTANTIATE_TEST_SUITE_P(Estimators, SampleData, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SampleRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
