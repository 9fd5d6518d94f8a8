/*
 * Converts the float outputs of a finished network run into quantized descriptor bytes, garbage
 * scores and an aggregated descriptor. Decoding first looks up each output it will need and
 * refuses sizes that do not fit, and only then starts to write. A lone descriptor takes a short
 * path and returns early, while batch and aggregation share a longer one in which the scores
 * decide which rows count. The context supplies the run's result, the targets, the filter switch
 * and the scratch vectors, and gives up its references to the targets once they are filled.
 */
#include "Descriptor/DescriptorDecoding.h"

#include <nurlo/Runtime.h>
#include <tolm/Log.h>
#include <tolm/Result.h>

#include <algorithm>
#include <cmath>

#include "Descriptor/DescriptorFactory.h"
#include "Descriptor/ExtractContext.h"

namespace tolm_internal {

namespace {

// One float output of the run: its values, their count and its second
// dimension (the row length of version 46's garbage rows).
struct Output {
    // Borrowed from the run's tensor, so it must not be used after context.result has changed or
    // gone.
    const float* values = nullptr;
    uint64_t count = 0;
    int32_t rowLength = 0;
};

// Output `index` of the run, checked to hold at least `needed` floats;
// otherwise the call fails before anything is written.
Output readOutput(const nurlo::runtime::Result& result, uint64_t index, uint64_t needed,
                  const char* what) {
    Output out;
    // A missing output, one that is not Float32 and one without a buffer leave values null and
    // count 0. They fail the test below like outputs that are too short, and the message then
    // reports 0 values.
    if (index < result.getNumOutputs()) {
        const nurlo::Tensor& tensor = result.getOutput(index);
        if (tensor.dataType() == nurlo::DataType::Float32 && tensor.buf(0)) {
            out.values = static_cast<const float*>(tensor.buf(0));
            out.count = tensor.elementCount();
            out.rowLength = tensor.shape()[1];
        }
    }
    if (!out.values || out.count < needed) {
        tolm::log::error(
            "[CNNDescriptorExtractor] Network output %u (%s) holds %llu values; %llu are needed.",
            static_cast<unsigned>(index), what, static_cast<unsigned long long>(out.count),
            static_cast<unsigned long long>(needed));
        throw tolm::Exception(tolm::TOLMError::Internal);
    }
    return out;
}

[[noreturn]] void refuse(const char* reason) {
    tolm::log::error("[CNNDescriptorExtractor] Cannot decode the network outputs: %s.", reason);
    throw tolm::Exception(tolm::TOLMError::Internal);
}

void quantizeInto(uint8_t* bytes, const float* values, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bytes[i] = DescriptorDecoder::quantize(values[i]);
}

}  // namespace

uint8_t DescriptorDecoder::quantize(float x) noexcept {
    // Examples: 0.5 gives 192, 0 gives 128, and -1.5 gives -64, whose low byte is 192. Values
    // outside [-1, 1) wrap instead of being clamped.
    const float scaled = (x + 1.0f) * 128.0f;
    // NaN fails both comparisons; 2^31 is exact in single precision.
    if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;
    // The detour over int32_t is needed because converting a float directly to uint8_t is
    // undefined when the value does not fit. The step to unsigned then wraps in a defined way.
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xFFu);
}

float DescriptorDecoder::euclideanLength(const float* values, uint64_t count) noexcept {
    double sum = 0.0;
    for (uint64_t i = 0; i < count; ++i) sum += static_cast<double>(values[i]) * values[i];
    // The sum is narrowed before the root, so a sum too large for a float gives an infinite
    // length, which decode treats as unusable. No values give 0.
    return std::sqrt(static_cast<float>(sum));
}

float DescriptorDecoder::decode(ExtractContext& context) {
    const nurlo::runtime::Result& result = context.result;
    const uint32_t n = context.imageCount();
    const uint64_t outputCount = result.getNumOutputs();
    // The output count alone tells what a model offers. A model with two outputs gets no garbage
    // score, although output 1 exists.
    const bool scored = outputCount == 3 || outputCount == 4;
    const bool human = context.type == tolm::DescriptorType::Human;
    CNNDescriptor* descriptor = context.descriptor.get();
    CNNDescriptorBatch* batch = context.batch.get();
    CNNDescriptor* aggregation = context.aggregation.get();
    tolm::Span<float> scores = context.garbageScores;
    // A descriptor set next to a batch or an aggregation is not written; the context just lets go
    // of it at the end.
    const bool single = descriptor && !batch && !aggregation;

    // ---- Every check before the first write --------------------------------
    if (n == 0) refuse("no images");
    if (!single && !batch && !aggregation) refuse("no output object");
    if (single && n != 1) refuse("one descriptor for several images");
    if (batch && n > batch->maxCount_) refuse("more images than batch slots");
    if (!scores.empty() && scores.size() != n) refuse("a score span of another size");
    // With only an aggregation the length is 0. Output 0 then needs no values but must still be a
    // readable Float32 tensor.
    const uint64_t length = single ? descriptor->length_ : batch ? batch->length_ : 0;
    const Output descriptors = readOutput(result, 0, uint64_t{n} * length, "descriptors");
    // Face extractors score every image; human ones only for aggregation.
    const bool readsGarbage = scored && (!human || (aggregation && !single));
    const bool rows = context.version == kGarbageRowsVersion;
    Output garbage;
    if (readsGarbage) {
        const uint32_t scoredImages = single ? 1 : n;
        garbage = readOutput(result, 1, scoredImages, "garbage values");
        // readOutput asked for just one value per image. Rows need more: 2 images with rows of 4
        // take 8 values.
        if (rows && (garbage.rowLength < 1 ||
                     garbage.count < uint64_t{scoredImages} * uint64_t(garbage.rowLength)))
            refuse("garbage rows shorter than the images");
    }
    const bool aggregates = aggregation && scored;
    const uint64_t aggregationLength = aggregates ? aggregation->length_ : 0;
    Output aggregated, rawWeights;
    if (aggregates) {
        aggregated = readOutput(result, 2, uint64_t{n} * aggregationLength, "aggregation rows");
        if (outputCount == 4) rawWeights = readOutput(result, 3, n, "aggregation weights");
    }

    // May be called only where readsGarbage holds, since garbage.values is null otherwise. The
    // calls below keep to that.
    auto garbageScore = [&](uint32_t i) {
        const float raw =
            rows ? euclideanLength(garbage.values + uint64_t{i} * uint64_t(garbage.rowLength),
                                   uint64_t(garbage.rowLength))
                 : garbage.values[i];
        return matcher::platt(raw, context.garbageScorePlatt);
    };

    // ---- The single descriptor ---------------------------------------------
    if (single) {
        quantizeInto(descriptor->storage_.data(), descriptors.values, length);
        float score = 1.0f;
        if (!human && scored) {
            score = garbageScore(0);
        } else {
            tolm::log::warn(
                "[CNNDescriptorExtractor] Loaded model doesn't support Garbage score computing");
        }
        descriptor->version_ = context.version;
        descriptor->type_ = context.type;
        // Reached only on success; after a refusal the context still holds its targets.
        context.descriptor = nullptr;
        return score;
    }

    // ---- Batch and aggregation ---------------------------------------------
    if (batch) quantizeInto(batch->storage_.data(), descriptors.values, uint64_t{n} * length);
    float sumAll = 0.0f;
    float sumKept = 0.0f;
    uint32_t kept = 0;
    if (!scored) {
        if (!scores.empty()) {
            tolm::log::warn(
                "[CNNDescriptorExtractor] Loaded model doesnt support Descriptor score and "
                "aggregation");
            std::fill(scores.begin(), scores.end(), 0.0f);
        }
    } else if (!human) {
        for (uint32_t i = 0; i < n; ++i) {
            const float score = garbageScore(i);
            if (!scores.empty()) scores[i] = score;
            sumAll += score;
            // Written as a negation so that a NaN score counts as kept. The aggregation loop below
            // sorts it the same way, because NaN is not below the threshold there either.
            if (!(context.filterAggregation && score < kGarbageThreshold)) {
                ++kept;
                sumKept += score;
            }
        }
    } else {
        kept = n;
    }

    if (aggregates) {
        // Sized before the chain; assign only zeroes them then.
        context.keptSum.assign(aggregationLength, 0.0f);
        context.droppedSum.assign(aggregationLength, 0.0f);
        context.weights.assign(n, 1.0f);
        for (uint32_t i = 0; i < n; ++i) {
            if (outputCount == 4) {
                const float raw = rawWeights.values[i];
                // The floor keeps zero and negative weights from cancelling or flipping a row. A
                // NaN passes through std::max, and the length test below catches it if its row is
                // in the chosen sum.
                context.weights[i] = context.version >= kRawWeightVersion
                                         ? std::max(raw, kWeightFloor)
                                         : matcher::platt(raw, -1.0f, 0.0f);
            }
            const bool dropped = context.filterAggregation && garbageScore(i) < kGarbageThreshold;
            // Both sums are built in one pass, so the dropped rows are at hand if no image is
            // kept.
            std::vector<float>& sum = dropped ? context.droppedSum : context.keptSum;
            const float* row = aggregated.values + uint64_t{i} * aggregationLength;
            const float w = context.weights[i];
            // There is no division by the total weight, because normalising removes any common
            // factor. Rows (1, 0) and (0, 1) with weights 3 and 4 sum to (3, 4), have length 5 and
            // give (0.6, 0.8), stored as 204 and 230.
            for (uint64_t j = 0; j < aggregationLength; ++j) sum[j] += w * row[j];
        }
        std::vector<float>& chosen = kept > 0 ? context.keptSum : context.droppedSum;
        const float norm = euclideanLength(chosen.data(), chosen.size());
        // A zero or non-finite length leaves nothing to normalise: the
        // aggregate is the zero vector.
        const bool usable = norm > 0.0f && std::isfinite(norm);
        uint8_t* bytes = aggregation->storage_.data();
        for (uint64_t j = 0; j < aggregationLength; ++j)
            bytes[j] = quantize(usable ? chosen[j] / norm : 0.0f);
        aggregation->version_ = context.version;
    }

    // Comes after the branches above so that it replaces the zeros an unscored model left in the
    // scores.
    if (human && !scores.empty()) std::fill(scores.begin(), scores.end(), 1.0f);
    if (batch) {
        // Slots from n on keep their old bytes; count_ tells how many were filled by this run.
        batch->count_ = n;
        batch->version_ = context.version;
        batch->type_ = context.type;
    }
    context.batch = nullptr;
    context.aggregation = nullptr;
    context.descriptor = nullptr;
    if (human) return 1.0f;
    // With the filter on, scores 0.9, 0.3 and 0.7 keep two images and return 0.8. Scores 0.2 and
    // 0.4 keep none and return 0.3, the mean of all, which also avoids a division by zero.
    return kept > 0 ? sumKept / static_cast<float>(kept) : sumAll / static_cast<float>(n);
}

}  // namespace tolm_internal
