#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <tolm/ILivenessFPREstimator.h>
#include <tolm/IWarper.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "SDK/RefCountedImpl.h"

namespace tolm_internal {

namespace fpr {

// An archive over a caller's byte vector: writes append, reads take the next
// bytes from a position starting at 0. A read of more bytes than remain
// copies nothing and gives false.
class VectorArchive final : public tolm::IArchive {
public:
    explicit VectorArchive(std::vector<uint8_t>& bytes) noexcept : bytes_(bytes) {}

    bool write(const void* data, size_t size) override;
    bool read(void* data, size_t size) override;
    void setSizeHint(size_t size) override { bytes_.reserve(size); }

private:
    std::vector<uint8_t>& bytes_;
    size_t position_ = 0;
};

// The size x size three-channel 8-bit crop of `image` around `rect`: the box
// of `factor` times the rectangle centred on it (integer arithmetic),
// clipped to the image, scaled by size / max(box width, box height) and
// centred on a zero canvas, so parts of the box outside the image are not
// kept in place. A box that misses the image throws cv::Exception.
cv::Mat makeCrop(const cv::Mat& image, const cv::Rect& rect, int factor, int size);

// The replay network's input image: the 160x160 window at (45, 45) of a warp,
// surrounded by a zero border of 32 pixels (224x224). A warp too small for
// the window throws cv::Exception.
cv::Mat replayWindow(const cv::Mat& warp);

// Output 0's floats when it holds exactly `count` of them (the product of
// its dimensions: a tensor of rank 0 holds none), else null.
const float* exactOutput(const nurlo::runtime::Result& result, uint64_t count) noexcept;

// The record of the phone network's two values, the replay network's two and
// the flying-faces network's one: replay = replay[1], phone = (phone[0] +
// phone[1]) * 0.5, flying faces = flying[0], score their mean, real strictly
// above `realThreshold`.
tolm::LivenessFPREstimation combine(const float* phone, const float* replay, const float* flying,
                                    float realThreshold) noexcept;

}  // namespace fpr

// Phone, replay and flying-faces networks, run one after the other on the
// caller's thread; the mean of their scores against the real threshold. The
// compressed warp is the only state that changes after create, guarded by a
// mutex held only to read or replace it.
class LivenessFPREstimator final : public PublicObjectImpl<tolm::ILivenessFPREstimator> {
public:
    // The plans "phone_liveness", "replay_liveness" and
    // "flying_faces_liveness_v2"; a null warper gives ModelNotLoaded.
    static tolm::ResultValue<tolm::TOLMError, tolm::ILivenessFPREstimatorPtr> create(
        const char* dataPath, nurlo::DeviceClass deviceClass,
        const nurlo::runtime::LaunchOptions& launchOptions, tolm::IWarperPtr warper,
        float realThreshold);

    tolm::Result<tolm::TOLMError> estimate(
        const tolm::Image& image, const tolm::Detection& detection,
        const tolm::Landmarks5& landmarks, bool useCompressedWarp,
        tolm::LivenessFPREstimation& out) const noexcept override;
    tolm::Image getCompressedWarp() const noexcept override;
    void setCompressedWarp(const tolm::Image& warp) const noexcept override;
    void clearCompessedWarp() const noexcept override;

    float realThreshold() const noexcept { return realThreshold_; }

    LivenessFPREstimator(std::shared_ptr<nurlo::Plan> phone, std::shared_ptr<nurlo::Plan> replay,
                         std::shared_ptr<nurlo::Plan> flyingFaces,
                         const nurlo::runtime::LaunchOptions& launchOptions, float realThreshold,
                         tolm::IWarperPtr warper);

private:
    tolm::TOLMError run(const tolm::Image& image, const tolm::Detection& detection,
                        const tolm::Landmarks5& landmarks, bool useCompressedWarp,
                        tolm::LivenessFPREstimation& out) const;
    // The warp the replay network sees (see the interface).
    tolm::Image replaySource(const tolm::Image& warp, bool useCompressedWarp) const;

    std::shared_ptr<nurlo::Plan> phone_;
    std::shared_ptr<nurlo::Plan> replay_;
    std::shared_ptr<nurlo::Plan> flyingFaces_;
    nurlo::runtime::LaunchOptions launchOptions_;
    float realThreshold_;
    tolm::IWarperPtr warper_;
    mutable std::mutex compressedWarpMutex_;
    mutable tolm::Image compressedWarp_;  // guarded by compressedWarpMutex_
};

}  // namespace tolm_internal
