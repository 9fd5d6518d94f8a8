// Reference-counted objects keep their counts in a header in front of the
// object, laid out by the class's operator new: one made on the stack or as a
// member has no header, and its first release writes outside it. So every
// such class is constructible only through its `create`, which hands out the
// object's first reference as a tolm::Ref.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "AsyncContext.h"
#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/CNNDescriptorMatcher.h"
#include "Descriptor/DescriptorFactory.h"
#include "Descriptor/DescriptorFixture.h"
#include "Detector/FaceDetectionBatch.h"
#include "Detector/HumanDetectionBatch.h"
#include "Detector/HumanLandmarksDetector.h"
#include "Detector/MTCNNDetector.h"
#include "Estimator/HeadPose/HeadPoseEstimator.h"
#include "SDK/Engine/KorvaneSDK.h"
#include "Settings/Config.h"
#include "Warper/Warper.h"

namespace {

using namespace tolm_internal;

// Not constructible from outside with the arguments of any of its
// constructors, nor copied or moved.
template <typename T, typename... ConstructorArgs>
constexpr bool kMadeOnlyByCreate =
    !std::is_constructible_v<T, ConstructorArgs...> && !std::is_copy_constructible_v<T> &&
    !std::is_move_constructible_v<T>;

static_assert(kMadeOnlyByCreate<Config>);
static_assert(kMadeOnlyByCreate<AsyncContext, int8_t>);
static_assert(kMadeOnlyByCreate<KorvaneSDKFrontend>);
static_assert(kMadeOnlyByCreate<KorvaneSDKFull>);
static_assert(kMadeOnlyByCreate<MTCNNDetector>);
static_assert(kMadeOnlyByCreate<FaceDetectionBatch>);
static_assert(kMadeOnlyByCreate<HumanDetectionBatch>);
static_assert(kMadeOnlyByCreate<Warper, tolm::Vector2<float>, float>);
static_assert(kMadeOnlyByCreate<DescriptorFactory, const RuntimeContext&,
                                std::unique_ptr<DescriptorFactory::Engine>>);
static_assert(kMadeOnlyByCreate<CNNDescriptor, DescriptorFactory*, uint32_t, uint32_t, uint32_t,
                                tolm::DescriptorType, const Buffer*>);
static_assert(kMadeOnlyByCreate<CNNDescriptorBatch, DescriptorFactory*, uint32_t, uint32_t,
                                uint32_t, tolm::DescriptorType>);
static_assert(kMadeOnlyByCreate<CNNDescriptorMatcher>);
static_assert(kMadeOnlyByCreate<korvane_test::FakeEngine>);
static_assert(kMadeOnlyByCreate<HeadPoseEstimator>);
// The landmark and keypoint networks are owned through std::unique_ptr, but
// are made the same way.
static_assert(!std::is_default_constructible_v<LandmarksDetector<tolm::Landmarks68>>);
static_assert(!std::is_default_constructible_v<HumanLandmarksDetector>);

// A create hands out exactly the first reference: no extra retain (a leak)
// and no missing one (an early destruction).
TEST(HeapOnly, CreateHandsOutTheOneFirstReference) {
    struct Case {
        const char* what;
        std::function<tolm::IRefCountedPtr()> create;
    };
    const Case cases[] = {
        {"Config", [] { return tolm::IRefCountedPtr(Config::create()); }},
        {"AsyncContext", [] { return tolm::IRefCountedPtr(AsyncContext::create(1)); }},
        {"KorvaneSDKFrontend", [] { return tolm::IRefCountedPtr(KorvaneSDKFrontend::create()); }},
        {"KorvaneSDKFull", [] { return tolm::IRefCountedPtr(KorvaneSDKFull::create()); }},
        {"FaceDetectionBatch",
         [] {
             return tolm::IRefCountedPtr(
                 FaceDetectionBatch::create(2, tolm::DetectionType::WithLandmarks5));
         }},
        {"HumanDetectionBatch",
         [] {
             return tolm::IRefCountedPtr(
                 HumanDetectionBatch::create(2, tolm::HumanDetectionType::WithLandmarks17));
         }},
        {"Warper", [] { return tolm::IRefCountedPtr(Warper::create().value); }},
        {"CNNDescriptorMatcher",
         [] {
             return tolm::IRefCountedPtr(CNNDescriptorMatcher::create(KORVANE_SOURCE_DIR "/data",
                                                                      46, matcher::DistanceType::L2,
                                                                      CC_CPU, true, true)
                                             .value);
         }},
        {"HeadPoseEstimator",
         [] {
             return tolm::IRefCountedPtr(
                 HeadPoseEstimator::create("", nurlo::DeviceClass::CPU, {}, false, false).value);
         }},
        {"DescriptorFactory",
         [] {
             auto engine = korvane_test::FakeEngine::create();
             return tolm::IRefCountedPtr(DescriptorFactory::create(RuntimeContext{}, engine.get()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tolm::IRefCountedPtr object = c.create();
        ASSERT_TRUE(object);
        EXPECT_EQ(object->getRefCount(), 1);
        EXPECT_EQ(object->getWeakRefCount(), 1);
    }
}

}  // namespace
