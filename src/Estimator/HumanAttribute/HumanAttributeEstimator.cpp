/*
 * Turns the fifteen outputs of one network on 128x256 human warps into an age, four three-way
 * classes and nine colour flags, and averages such results over several warps. The blocking
 * estimate calls end in estimateAsync, which validates, runs the frame's chain and then marks
 * unrequested parts absent; copyParts finally moves the records into the caller's results.
 * Decoding ignores the request and fills every part, so the request mask matters only before and
 * after the chain. aggregate runs no network: it works on finished results and applies the same
 * colour thresholds to their mean scores.
 */
#include "Estimator/HumanAttribute/HumanAttributeEstimator.h"

#include <tolm/Log.h>

#include <algorithm>

namespace tolm_internal {

using tolm::HumanAttributeClass;
using tolm::HumanAttributeColors;
using tolm::HumanAttributeRequest;
using tolm::HumanAttributeResult;
using tolm::TOLMError;

namespace {

constexpr const char* kSection = "HumanAttributeEstimator::Settings";
constexpr uint32_t kColourCount = 9;  // black .. yellow; slots 9 to 13 stay unset

// The colour thresholds in slot order.
void colourThresholds(const HumanAttributeThresholds& t, float (&out)[kColourCount]) {
    // The order here is the order of the colour slots and of outputs 5 to 13. Swapping two entries
    // would compare one colour's score with another colour's threshold.
    const float thresholds[kColourCount] = {t.blackThreshold,  t.blueThreshold,   t.greenThreshold,
                                            t.greyThreshold,   t.orangeThreshold, t.purpleThreshold,
                                            t.redThreshold,    t.whiteThreshold,  t.yellowThreshold};
    std::copy(thresholds, thresholds + kColourCount, out);
}

// The colours of nine scores: flags strictly above their thresholds.
HumanAttributeColors colours(const float (&scores)[kColourCount],
                             const HumanAttributeThresholds& t) {
    float thresholds[kColourCount];
    colourThresholds(t, thresholds);
    HumanAttributeColors c;
    // Each colour is judged alone, so several flags or none can be set. With the defaults an
    // orange score of 0.05 sets its flag (over 0.04), while a black score of 0.80 does not (under
    // 0.885).
    for (uint32_t k = 0; k < kColourCount; ++k) {
        c.scores[k] = scores[k];
        c.flags[k] = scores[k] > thresholds[k];
    }
    return c;
}

HumanAttributeClass classOf(const float* scores) {
    HumanAttributeClass c;
    c.classIndex = static_cast<int32_t>(frame::classScores(scores, c.scores));
    return c;
}

// The result's class parts in bit order of the request: 0x02, 0x04, 0x20
// (the third) and 0x08 (the fourth).
struct ClassPart {
    uint32_t bit;
    tolm::HumanAttributePart<HumanAttributeClass> HumanAttributeResult::*part;
};
// The position in this table also matters: entry k is decoded from output 1 + k and owns row k of
// the sums in aggregate. That is why 0x20 stands before 0x08, and sorting by bit would swap the
// third and fourth attributes.
constexpr ClassPart kClassParts[] = {
    {0x02, &HumanAttributeResult::attribute1},
    {0x04, &HumanAttributeResult::attribute2},
    {0x20, &HumanAttributeResult::attribute3},
    {0x08, &HumanAttributeResult::attribute4},
};
// With the four class bits these two make up 0x3F, the mask in humanAttributeBits. A new part
// needs its bit added there too, or a request for it alone counts as empty.
constexpr uint32_t kAgeBit = 0x01;
constexpr uint32_t kColoursBit = 0x10;

void pushFlag(std::vector<float>& v, const bool& flag) { v.push_back(frame::flagValue(flag)); }

}  // namespace

CropDesc HumanAttributeTraits::crop(const tolm::Image&, const Item&, uint32_t index) {
    return frame::resizeCrop(tolm::Rect(0, 0, 128, 256), tolm_plans::kHumanAttributesPlan, index);
}

HumanAttributeResult HumanAttributeTraits::decode(const Settings& settings,
                                                  const frame::ItemOutputs& values) {
    HumanAttributeResult r;
    // Output 14 decides which side of 14 the age may fall on, and output 0 is clamped to that
    // side. With the default threshold, a raw age of 12 and an adult score of 0.98 gives 14, and a
    // raw age of 20 with a score of 0.5 gives 14 as well. A score equal to the threshold takes the
    // lower range.
    const float age = values.outputs[0][0];
    r.age.value = values.outputs[14][0] > settings.adultThreshold
                      ? std::max(14.0f, std::min(100.0f, age))
                      : std::max(0.0f, std::min(14.0f, age));
    r.age.present = true;
    for (uint32_t k = 0; k < 4; ++k) {
        (r.*kClassParts[k].part).value = classOf(values.outputs[1 + k]);
        (r.*kClassParts[k].part).present = true;
    }
    float scores[kColourCount];
    // The last colour, k = 8, reads output 13, which leaves output 14 to the age decision above.
    for (uint32_t k = 0; k < kColourCount; ++k) scores[k] = values.outputs[5 + k][0];
    r.colors.value = colours(scores, settings);
    r.colors.present = true;
    return r;
}

// Flattens a result into floats in a fixed order. Values are written even for absent parts, so a
// position never depends on which parts are present; each class part takes five floats: presence,
// class index and three scores.
std::vector<float> HumanAttributeTraits::values(const Output& o) {
    std::vector<float> v;
    pushFlag(v, o.age.present);
    v.push_back(o.age.value);
    for (const auto* part : {&o.attribute1, &o.attribute2, &o.attribute3, &o.attribute4}) {
        pushFlag(v, part->present);
        v.push_back(static_cast<float>(part->value.classIndex));
        v.insert(v.end(), part->value.scores, part->value.scores + 3);
    }
    pushFlag(v, o.colors.present);
    for (const bool& flag : o.colors.value.flags) pushFlag(v, flag);
    v.insert(v.end(), o.colors.value.scores, o.colors.value.scores + HumanAttributeColors::kSlots);
    return v;
}

uint32_t humanAttributeBits(HumanAttributeRequest request) noexcept {
    // Higher bits are dropped, not refused: 0x41 counts as age only, while 0x40 becomes 0 and is
    // rejected by validate.
    return static_cast<uint32_t>(request) & 0x3Fu;
}

HumanAttributeResult requestedParts(const HumanAttributeResult& result,
                                    HumanAttributeRequest request) noexcept {
    const uint32_t bits = humanAttributeBits(request);
    // Only the presence flags are cleared. The decoded values stay in the record, so readers must
    // test present before using a value.
    HumanAttributeResult r = result;
    if (!(bits & kAgeBit)) r.age.present = false;
    for (const ClassPart& c : kClassParts)
        if (!(bits & c.bit)) (r.*c.part).present = false;
    if (!(bits & kColoursBit)) r.colors.present = false;
    return r;
}

void copyParts(const HumanAttributeResult& estimate, HumanAttributeResult& out) noexcept {
    // Clearing the flag matters when the caller reuses a result: a part filled by an earlier call
    // would otherwise still look current.
    auto copy = [](const auto& from, auto& to) {
        if (from.present)
            to = from;
        else
            to.present = false;
    };
    copy(estimate.age, out.age);
    copy(estimate.attribute1, out.attribute1);
    copy(estimate.attribute2, out.attribute2);
    copy(estimate.attribute3, out.attribute3);
    copy(estimate.attribute4, out.attribute4);
    copy(estimate.colors, out.colors);
}

tolm::ResultValue<TOLMError, tolm::IHumanAttributeEstimatorPtr> HumanAttributeEstimator::create(
    tolm::ISettingsProvider* settings, const char* dataPath, nurlo::DeviceClass deviceClass,
    const nurlo::runtime::LaunchOptions& launchOptions) {
    // No setting is checked and reading logs nothing, so the thresholds can
    // be read before the frame loads the plan.
    Thresholds t;
    // The struct's default goes in as the fallback of asFloat, so each value must be read into a
    // field that still holds its default. A null provider leaves all ten defaults in place.
    auto read = [&](const char* key, float& value) {
        if (settings) value = settings->getValue(kSection, key).asFloat(value);
    };
    read("blackThreshold", t.blackThreshold);
    read("blueThreshold", t.blueThreshold);
    read("greenThreshold", t.greenThreshold);
    read("greyThreshold", t.greyThreshold);
    read("orangeThreshold", t.orangeThreshold);
    read("purpleThreshold", t.purpleThreshold);
    read("redThreshold", t.redThreshold);
    read("whiteThreshold", t.whiteThreshold);
    read("yellowThreshold", t.yellowThreshold);
    read("adultThreshold", t.adultThreshold);
    return createFrame<HumanAttributeEstimator>(dataPath, deviceClass, launchOptions, t);
}

tolm::Result<TOLMError> HumanAttributeEstimator::validate(tolm::Span<const tolm::Image> warps,
                                                          HumanAttributeRequest request,
                                                          Errors errors) const {
    // Tested before the batch, so a request without a known bit is reported even when the warps
    // are bad too.
    if (humanAttributeBits(request) == 0) {
        tolm::log::error("[%s] Request is invalid: (%d)", HumanAttributeTraits::kName,
                         static_cast<int>(request));
        return TOLMError::InvalidInput;
    }
    return checkBatch(warps, {}, errors);
}

orix::future<HumanAttributeEstimator::Results> HumanAttributeEstimator::estimateAsync(
    tolm::Span<const tolm::Image> warps, HumanAttributeRequest request) const {
    const tolm::IHumanAttributeEstimator& self = *this;
    const TOLMError invalid = self.validate(warps, request, Errors()).getError();
    // The error travels in a future that is already complete, so callers handle one return path
    // and no network is started.
    if (invalid != TOLMError::Ok) return orix::make_future(Results(invalid));
    // The request is captured by value because this function may have returned before the
    // continuation runs.
    return chainAsync(warps, {}).then([request](Results&& results) {
        for (HumanAttributeResult& r : results.value) r = requestedParts(r, request);
        return std::move(results);
    });
}

tolm::Result<TOLMError> HumanAttributeEstimator::estimate(
    tolm::Span<const tolm::Image> warps, HumanAttributeRequest request,
    tolm::Span<HumanAttributeResult> results) const {
    // Blocks until the chain is done. On an error the lambda returns before copyParts, so the
    // caller's results keep their old contents; the loop bound keeps both arrays in range.
    return batchForm(__PRETTY_FUNCTION__, warps, results.size(), [&] {
        Results estimated = estimateAsync(warps, request).get();
        if (estimated.isError()) return estimated.getError();
        for (uint32_t i = 0; i < results.size() && i < estimated.value.size(); ++i)
            copyParts(estimated.value[i], results[i]);
        return TOLMError::Ok;
    });
}

tolm::Result<TOLMError> HumanAttributeEstimator::estimate(const tolm::Image& warp,
                                                          HumanAttributeRequest request,
                                                          HumanAttributeResult& result) const {
    // The warp is checked first, so a bad image returns its own code before the request is looked
    // at. A good one goes through the batch form as a batch of one.
    const TOLMError invalid = checkItem(warp, {});
    if (invalid != TOLMError::Ok) return invalid;
    const tolm::IHumanAttributeEstimator& self = *this;
    return self.estimate(tolm::Span<const tolm::Image>(&warp, 1), request,
                         tolm::Span<HumanAttributeResult>(&result, 1));
}

tolm::Result<TOLMError> HumanAttributeEstimator::aggregate(
    tolm::Span<const HumanAttributeResult> results, HumanAttributeRequest request,
    HumanAttributeResult& out) const {
    // Each part is averaged over just the results where it is present, so the divisors can differ
    // from part to part. A part that nobody contributes to, or that is not requested, leaves out's
    // part as it was, presence flag included; empty input therefore returns Ok and changes
    // nothing.
    const uint32_t bits = humanAttributeBits(request);
    float ageSum = 0.0f;
    uint32_t ages = 0;
    float classSums[4][3] = {};
    uint32_t classCounts[4] = {};
    float colourSums[kColourCount] = {};
    uint32_t colourCount = 0;
    for (const HumanAttributeResult& r : results) {
        if ((bits & kAgeBit) && r.age.present) {
            ageSum += r.age.value;
            ++ages;
        }
        for (uint32_t c = 0; c < 4; ++c) {
            const auto& part = r.*kClassParts[c].part;
            if (!(bits & kClassParts[c].bit) || !part.present) continue;
            for (uint32_t k = 0; k < 3; ++k) classSums[c][k] += part.value.scores[k];
            ++classCounts[c];
        }
        if ((bits & kColoursBit) && r.colors.present) {
            for (uint32_t k = 0; k < kColourCount; ++k) colourSums[k] += r.colors.value.scores[k];
            ++colourCount;
        }
    }
    if (ages > 0) {
        out.age.value = ageSum / static_cast<float>(ages);
        out.age.present = true;
    }
    // The class comes from the summed scores, not from a vote. Scores (0.7, 0.2, 0.1) and (0.1,
    // 0.8, 0.1) sum to (0.8, 1.0, 0.2), so the class is 1 and the stored means are (0.4, 0.5,
    // 0.1).
    for (uint32_t c = 0; c < 4; ++c) {
        if (classCounts[c] == 0) continue;
        auto& part = out.*kClassParts[c].part;
        // The class follows the sums, which order the classes as the means do.
        part.value.classIndex = static_cast<int32_t>(frame::argmax(classSums[c], 3));
        for (uint32_t k = 0; k < 3; ++k)
            part.value.scores[k] = classSums[c][k] / static_cast<float>(classCounts[c]);
        part.present = true;
    }
    if (colourCount > 0) {
        float means[kColourCount];
        for (uint32_t k = 0; k < kColourCount; ++k)
            means[k] = colourSums[k] / static_cast<float>(colourCount);
        // Flags are worked out again from the means, and the inputs' own flags are ignored. Red
        // scores of 0.10 and 0.30 average 0.20, over the default 0.16, so red is set although one
        // input had it unset.
        out.colors.value = colours(means, settings());
        out.colors.present = true;
    }
    return TOLMError::Ok;
}

}  // namespace tolm_internal
