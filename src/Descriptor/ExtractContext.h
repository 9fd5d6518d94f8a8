#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <quintar/Matcher.h>
#include <tolm/DescriptorType.h>
#include <tolm/Image.h>
#include <tolm/RefCounted.h>
#include <tolm/Types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Crop/CropDesc.h"
#include "Crop/Cropper.h"
#include "Crop/ImageTransfer.h"
#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"

namespace tolm_internal {

// The state of one extraction call, shared by the continuations of its chain
// (each holds it until it has run; one continuation uses it at a time). It
// keeps the call's output objects and the images the chain reads, so the
// caller may let go of its images once the asynchronous call has returned.
struct ExtractContext {
    // One crop per part, in part order, filled before the push.
    std::vector<Crop> crops;
    // Face extractors: the configured mean and sigma times 255.
    MeanStd normalization;
    std::shared_ptr<nurlo::Plan> plan;
    nurlo::DeviceClass deviceClass = nurlo::DeviceClass::Invalid;
    nurlo::runtime::LaunchOptions launchOptions;
    // The call's outputs, each null when not asked for; retained until the
    // decoding has written them.
    tolm::Ref<CNNDescriptor> descriptor;
    tolm::Ref<CNNDescriptor> aggregation;
    tolm::Ref<CNNDescriptorBatch> batch;
    // The caller's scores, written on a runtime thread by the decoding.
    tolm::Span<float> garbageScores;
    // The images of each part: the inputs, or their part regions cut out.
    std::vector<std::vector<tolm::Image>> parts;
    // The inputs in host memory, made once per call when a part is cut out.
    ImageTransferResult cpuCopies;
    uint32_t numCrops = 0;
    // One per input image.
    std::vector<CropDesc> cropDescs;
    // Aggregation: the kept and dropped weighted sums (the aggregation's
    // length each) and the per-image weights, sized before the chain starts.
    std::vector<float> keptSum;
    std::vector<float> droppedSum;
    std::vector<float> weights;
    // One per part.
    std::vector<ImageTransferResult> transfers;
    nurlo::runtime::Result result;
    int32_t deviceId = -1;
    bool useMobileNet = false;
    tolm::DescriptorType type = tolm::DescriptorType::Face;
    uint32_t version = 0;
    matcher::PlattParams garbageScorePlatt{0.0f, 0.0f};
    bool filterAggregation = false;

    // Number of input images of the call.
    uint32_t imageCount() const noexcept { return static_cast<uint32_t>(cropDescs.size()); }
};

}  // namespace tolm_internal
