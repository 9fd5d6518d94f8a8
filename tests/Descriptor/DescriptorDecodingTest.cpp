/*
 * Checks the step that turns a network's output tensors into descriptor bytes and scores. An
 * ExtractContext names the images, version, type and targets: a descriptor, or a batch, an
 * aggregate and a score span. Output 0 holds a descriptor row per image, output 1 the garbage
 * values, output 2 the rows to aggregate and output 3, if present, their weights. decode checks
 * the shapes, writes quantised bytes and scores to the targets and returns one score. The version
 * decides how garbage values and weights are read, and the number of outputs decides what can be
 * computed.
 */
#include <gtest/gtest.h>
#include <quintar/Matcher.h>
#include <tolm/Result.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Descriptor/CNNDescriptor.h"
#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/DescriptorDecoding.h"
#include "Descriptor/ExtractContext.h"
#include "DescriptorFixture.h"

namespace korvane_test {
namespace {

using tolm::TOLMError;
using tolm_internal::CNNDescriptor;
using tolm_internal::CNNDescriptorBatch;
using tolm_internal::DescriptorDecoder;
using tolm_internal::ExtractContext;

// A float output of `rows` x `columns` holding `values` (zeros after them).
nurlo::Tensor output(int32_t rows, int32_t columns, const std::vector<float>& values = {}) {
    // Values beyond the tensor's size are dropped, so a caller may pass 64 values for a 3 x 7
    // tensor and 21 are stored.
    nurlo::Tensor t(nurlo::DataType::Float32, nurlo::TensorShape{rows, columns});
    float* v = static_cast<float*>(t.bufMut(0));
    for (size_t i = 0; i < values.size() && i < t.elementCount(); ++i) v[i] = values[i];
    return t;
}

nurlo::runtime::Result results(std::vector<nurlo::Tensor> outputs) {
    return nurlo::runtime::Result(std::move(outputs));
}

// The raw garbage value whose score, with coefficients (-1, 0), is `score`.
float rawFor(float score) { return std::log(score / (1.0f - score)); }

// Descriptors, batches and aggregations of 8 bytes (version 46 of the
// factory fixture), and a context the decoding reads.
class DescriptorDecodingTest : public DescriptorFactoryTest {
protected:
    // The size of cropDescs sets the image count that the outputs are measured against. With
    // coefficients (-1, 0) a raw value x scores 1 / (1 + exp(-x)), so 0 gives 0.5 and ln 9, about
    // 2.197, gives 0.9.
    ExtractContext context(uint32_t images, uint32_t version = 54) {
        ExtractContext c;
        c.cropDescs.resize(images);
        c.version = version;
        c.garbageScorePlatt = matcher::PlattParams(-1.0f, 0.0f);
        return c;
    }
    // The returned Ref takes its own reference before d lets go of the one it holds, so the
    // descriptor outlives this call.
    tolm::Ref<CNNDescriptor> ownDescriptor() {
        tolm::IDescriptorPtr d = descriptor();
        return tolm::Ref<CNNDescriptor>(static_cast<CNNDescriptor*>(d.get()));
    }
    tolm::Ref<CNNDescriptorBatch> ownBatch(int32_t size) {
        tolm::IDescriptorBatchPtr b = batch(size);
        return tolm::Ref<CNNDescriptorBatch>(static_cast<CNNDescriptorBatch*>(b.get()));
    }
    // Reads the raw storage without looking at the batch's count, which lets a test see slots past
    // it; i must stay below the capacity.
    static std::vector<uint8_t> slot(const CNNDescriptorBatch& b, uint32_t i) {
        return std::vector<uint8_t>(b.bytes() + i * kLength, b.bytes() + (i + 1) * kLength);
    }
    // n rows of 8 descriptor values: row i holds (i + 1) / 8 everywhere.
    static nurlo::Tensor rowsOf(uint32_t n) {
        // Each row has its own value, so a row written to the wrong slot is noticed: 0.125, 0.25
        // and 0.375 quantise to 144, 160 and 176. The integer division i / kLength has to come
        // before the conversion to float.
        std::vector<float> v(n * kLength);
        for (uint32_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i / kLength + 1) / 8.0f;
        return output(static_cast<int32_t>(n), kLength, v);
    }
};

TEST(DescriptorDecoder, QuantisationWrapsAndRefusesNothingItCannotConvert) {
    // A value maps to (x + 1) * 128, cut to an integer, of which the low 8 bits are kept: 0.5
    // gives 192, while 1.0 gives 256 and so wraps to 0. NaN and products that do not fit 32 bits
    // give 0, because converting them to an integer is undefined in C++; 1e9 would need about
    // 1.28e11.
    const struct {
        float x;
        uint8_t byte;
    } cases[] = {
        {-1.0f, 0},
        {0.0f, 128},
        {0.5f, 192},
        {0.99999f, 255},
        {1.0f, 0},
        {-1.5f, 192},  // -64 truncated: its low 8 bits
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1e9f, 0},
        {-1e9f, 0},
        {std::numeric_limits<float>::infinity(), 0},
        {16777000.0f, 128},  // 2147456128, below 2^31: its low 8 bits
    };
    for (const auto& c : cases) EXPECT_EQ(DescriptorDecoder::quantize(c.x), c.byte) << c.x;
    // sqrt(9 + 16) = 5. The temporary vector lives until the end of the full expression, so the
    // pointer stays valid during the call.
    EXPECT_FLOAT_EQ(DescriptorDecoder::euclideanLength(std::vector<float>{3, 4}.data(), 2), 5.0f);
}

TEST_F(DescriptorDecodingTest, SingleDescriptorTakesBytesScoreVersionAndType) {
    struct Case {
        const char* what;
        uint32_t version;
        nurlo::Tensor garbage;
        float raw;
    };
    // Version 54 takes the garbage value as it is, while version 46 takes the Euclidean length of
    // the image's row: sqrt(9 + 0 + 16) = 5. The array is not const because the loop moves each
    // tensor out.
    Case cases[] = {
        {"one value per image", 54, output(1, 1, {0.25f}), 0.25f},
        {"version 46: the length of row 0", 46, output(1, 3, {3.0f, 0.0f, 4.0f}), 5.0f},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = ownDescriptor();
        ExtractContext ctx = context(1, c.version);
        ctx.descriptor = d;
        // With three outputs a face model can score garbage. The descriptor values cover both ends
        // of the range: -1 becomes 0, 0.99999 becomes 255 and 1 wraps to 0.
        ctx.result = results({output(1, kLength, {-1, 0, 0.5f, 0.99999f, 1, -0.5f, 0.25f, 0}),
                              std::move(c.garbage), output(1, kLength)});
        const float score = DescriptorDecoder::decode(ctx);
        EXPECT_FLOAT_EQ(score, matcher::platt(c.raw, -1.0f, 0.0f));
        EXPECT_EQ(bytesOf(*d), (std::vector<uint8_t>{0, 128, 192, 255, 0, 64, 160, 128}));
        EXPECT_EQ(d->getModelVersion(), c.version);
        EXPECT_FALSE(ctx.descriptor) << "the context lets go of the descriptor";
    }
}

TEST_F(DescriptorDecodingTest, UnscoredSingleExtractionsWarnAndScoreOne) {
    // Human extractors, and face models without 3 or 4 outputs.
    for (const bool human : {true, false}) {
        auto d = ownDescriptor();
        ExtractContext ctx = context(1);
        ctx.type = human ? tolm::DescriptorType::Human : tolm::DescriptorType::Face;
        ctx.descriptor = d;
        std::vector<nurlo::Tensor> outs;
        outs.push_back(output(1, kLength));
        // The human case has three outputs and still goes unscored, so the type alone is enough;
        // the face case has one output and fails on the count.
        if (human) {
            outs.push_back(output(1, 1));
            outs.push_back(output(1, kLength));
        }
        ctx.result = nurlo::runtime::Result(std::move(outs));
        LogCapture log;
        EXPECT_EQ(DescriptorDecoder::decode(ctx), 1.0f);
        EXPECT_EQ(log.count("[CNNDescriptorExtractor] Loaded model doesn't support Garbage score "
                            "computing"),
                  1u);
        EXPECT_EQ(d->getDescriptorType(), ctx.type);
        // A zero value quantises to 128, while a new descriptor holds bytes of 0, so this shows
        // that the bytes are written even without a score.
        EXPECT_EQ(bytesOf(*d), std::vector<uint8_t>(kLength, 128));
    }
}

// Decoding does not append: a full batch of 5 takes the 3 images in slots 0 to 2, and its count
// drops to 3.
TEST_F(DescriptorDecodingTest, BatchSlotsFromZeroReplaceWhatTheBatchHeld) {
    auto b = ownBatch(5);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(b->add(filled(static_cast<uint8_t>(10 * i)).get()),
                  tolm::IDescriptorBatch::Error::Ok);
    ExtractContext ctx = context(3);
    ctx.batch = b;
    // -1 is outside the range of a score, so a checked entry left unwritten would show.
    float scores[3] = {-1, -1, -1};
    ctx.garbageScores = tolm::Span<float>(scores, 3);
    // rawFor gives ln 9, 0 and ln(2/3), which score back to 0.9, 0.5 and 0.4; their mean is 1.8 /
    // 3 = 0.6.
    ctx.result = results(
        {rowsOf(3), output(3, 1, {rawFor(0.9f), rawFor(0.5f), rawFor(0.4f)}), output(3, kLength)});
    EXPECT_NEAR(DescriptorDecoder::decode(ctx), 0.6f, 1e-5f) << "the mean of all scores";
    EXPECT_EQ(b->getCount(), 3u);
    EXPECT_EQ(b->getModelVersion(), 54u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(slot(*b, i),
                  std::vector<uint8_t>(kLength, DescriptorDecoder::quantize((i + 1) / 8.0f)));
    EXPECT_EQ(slot(*b, 3), run(30)) << "slots past the images keep their bytes";
    EXPECT_NEAR(scores[0], 0.9f, 1e-5f);
    EXPECT_NEAR(scores[2], 0.4f, 1e-5f);
    EXPECT_FALSE(ctx.batch);
}

TEST_F(DescriptorDecodingTest, AggregationKeepsImagesAtTheGarbageThreshold) {
    // Row i of output 2 is the unit vector e_i scaled by `parts[i]`; the
    // aggregate names which rows were summed.
    struct Case {
        const char* what;
        bool filter;
        std::vector<float> scores;
        std::vector<float> parts;
        float result;
        std::vector<uint8_t> aggregate;
    };
    // The summed parts have length 1, so scaling leaves them alone: 0.6 and 0.8 quantise to 204
    // and 230, from 204.8 and 230.4. In the second case image 1 scores 0.2 and is dropped; its
    // part of 5 would otherwise dominate the sum, and the result is the mean of the kept scores,
    // (0.9 + 0.7) / 2 = 0.8. In the third both scores are below the threshold, so both images are
    // summed after all and the result is 0.4 / 2 = 0.2.
    const Case cases[] = {
        {"filter off: every image, the mean score",
         false,
         {0.9f, 0.2f, 0.7f},
         {0.6f, 0.0f, 0.8f},
         0.6f,
         {204, 128, 230, 128, 128, 128, 128, 128}},
        {"filter on: images 0 and 2",
         true,
         {0.9f, 0.2f, 0.7f},
         {0.6f, 5.0f, 0.8f},
         0.8f,
         {204, 128, 230, 128, 128, 128, 128, 128}},
        {"filter on, none kept: both dropped images",
         true,
         {0.1f, 0.3f},
         {0.6f, 0.8f},
         0.2f,
         {204, 230, 128, 128, 128, 128, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto agg = ownDescriptor();
        const uint32_t n = static_cast<uint32_t>(c.scores.size());
        ExtractContext ctx = context(n);
        ctx.filterAggregation = c.filter;
        ctx.aggregation = agg;
        std::vector<float> raw, rows(n * kLength, 0.0f);
        for (uint32_t i = 0; i < n; ++i) {
            raw.push_back(rawFor(c.scores[i]));
            // Index i * kLength + i is column i of row i, which gives each image its own byte in
            // the aggregate; n may not exceed 8.
            rows[i * kLength + i] = c.parts[i];
        }
        ctx.result = results({output(static_cast<int32_t>(n), kLength),
                              output(static_cast<int32_t>(n), 1, raw),
                              output(static_cast<int32_t>(n), kLength, rows)});
        EXPECT_NEAR(DescriptorDecoder::decode(ctx), c.result, 1e-5f);
        EXPECT_EQ(bytesOf(*agg), c.aggregate);
        EXPECT_EQ(agg->getModelVersion(), 54u);
        EXPECT_EQ(ctx.weights, std::vector<float>(n, 1.0f)) << "3 outputs weight every image 1";
    }
}

TEST_F(DescriptorDecodingTest, FourOutputWeightsByVersion) {
    const struct {
        uint32_t version;
        float weight;
    } cases[] = {
        {56, 1e-8f},
        {102, 1e-8f},
        {54, matcher::platt(-3.0f, -1.0f, 0.0f)},
    };
    for (const auto& c : cases) {
        auto agg = ownDescriptor();
        ExtractContext ctx = context(2, c.version);
        ctx.aggregation = agg;
        // In the third tensor the tenth value is column 1 of row 1, so the two images point along
        // different axes.
        ctx.result = results({output(2, kLength), output(2, 1),
                              output(2, kLength, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                              output(2, 1, {-3.0f, 2.0f})});
        DescriptorDecoder::decode(ctx);
        ASSERT_EQ(ctx.weights.size(), 2u);
        EXPECT_FLOAT_EQ(ctx.weights[0], c.weight) << c.version;
        const float second = c.version >= 56 ? 2.0f : matcher::platt(2.0f, -1.0f, 0.0f);
        EXPECT_FLOAT_EQ(ctx.weights[1], second) << c.version;
    }
}

TEST_F(DescriptorDecodingTest, AggregateOfNoLengthIsTheZeroVector) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // None of these sums can be scaled to length 1. Dividing by the length anyway would give NaN,
    // which quantises to 0, so the expected 128 tells the zero vector apart from such a division
    // as well as from the old bytes.
    for (const float value : {0.0f, nan, std::numeric_limits<float>::infinity()}) {
        auto agg = ownDescriptor();
        agg->setDescriptor(run(1).data());
        ExtractContext ctx = context(1);
        ctx.aggregation = agg;
        ctx.result = results({output(1, kLength), output(1, 1),
                              output(1, kLength, std::vector<float>(kLength, value))});
        DescriptorDecoder::decode(ctx);
        EXPECT_EQ(bytesOf(*agg), std::vector<uint8_t>(kLength, 128)) << value;
    }
}

// The descriptor rows are still usable with two outputs, so the batch is filled, while the scores
// become 0 and the aggregate keeps its bytes. An unscored single extraction returns 1 instead.
TEST_F(DescriptorDecodingTest, TwoOutputModelsScoreZeroAndLeaveTheAggregate) {
    auto b = ownBatch(2);
    auto agg = ownDescriptor();
    agg->setDescriptor(run(7).data());
    ExtractContext ctx = context(2);
    ctx.batch = b;
    ctx.aggregation = agg;
    // 5 is not a possible score, so the zeros checked below must come from decode.
    float scores[2] = {5, 5};
    ctx.garbageScores = tolm::Span<float>(scores, 2);
    ctx.result = results({rowsOf(2), output(2, 1)});
    LogCapture log;
    EXPECT_EQ(DescriptorDecoder::decode(ctx), 0.0f);
    EXPECT_EQ(log.count("[CNNDescriptorExtractor] Loaded model doesnt support Descriptor score "
                        "and aggregation"),
              1u);
    EXPECT_EQ(scores[0], 0.0f);
    EXPECT_EQ(scores[1], 0.0f);
    EXPECT_EQ(bytesOf(*agg), run(7));
    EXPECT_EQ(b->getCount(), 2u);
    EXPECT_EQ(slot(*b, 1), std::vector<uint8_t>(kLength, DescriptorDecoder::quantize(0.25f)));
}

TEST_F(DescriptorDecodingTest, HumanBatchesScoreOneEverywhere) {
    auto b = ownBatch(2);
    auto agg = ownDescriptor();
    ExtractContext ctx = context(2);
    ctx.type = tolm::DescriptorType::Human;
    // Coefficients (0, 0) turn a raw value into 1 / (1 + exp(0)) = 0.5. The filter works with that
    // value, while the scores handed out for a human model are 1.
    ctx.garbageScorePlatt = matcher::PlattParams(0.0f, 0.0f);
    ctx.filterAggregation = true;
    ctx.batch = b;
    ctx.aggregation = agg;
    float scores[2] = {5, 5};
    ctx.garbageScores = tolm::Span<float>(scores, 2);
    ctx.result =
        results({rowsOf(2), output(2, 1), output(2, kLength, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
    EXPECT_EQ(DescriptorDecoder::decode(ctx), 1.0f);
    EXPECT_EQ(scores[0], 1.0f);
    EXPECT_EQ(scores[1], 1.0f);
    EXPECT_EQ(b->getDescriptorType(), tolm::DescriptorType::Human);
    // Both images kept (score 0.5 is not below the threshold): e0 + e1.
    const uint8_t half = DescriptorDecoder::quantize(1.0f / std::sqrt(2.0f));
    // 1 / sqrt(2) is about 0.7071, and 1.7071 * 128 is about 218.5, so half is 218.
    EXPECT_EQ(bytesOf(*agg), (std::vector<uint8_t>{half, half, 128, 128, 128, 128, 128, 128}));
}

// The checks have to come before the first write: a batch filled before the aggregation rows turn
// out short would be left changed by a failed call.
TEST_F(DescriptorDecodingTest, OutputsThatDoNotFitFailWithNothingWritten) {
    struct Case {
        const char* what;
        uint32_t version;
        std::vector<std::vector<int32_t>> shapes;  // {rows, columns}; {0} for a byte tensor
        uint32_t capacity;
    };
    // For 3 images, outputs 0 and 2 need 3 rows of 8, and output 1 needs one value per image or,
    // for version 46, one row per image. A fourth output needs 3 weights. In the last case the
    // outputs fit, and the batch's capacity of 2 is what fails.
    const Case cases[] = {
        {"no outputs", 54, {}, 3},
        {"output 0 short of n rows", 54, {{2, 8}, {3, 1}, {3, 8}}, 3},
        {"output 0 rows short", 54, {{3, 7}, {3, 1}, {3, 8}}, 3},
        {"output 0 not float", 54, {{0}, {3, 1}, {3, 8}}, 3},
        {"garbage values short", 54, {{3, 8}, {2, 1}, {3, 8}}, 3},
        {"version 46 garbage rows short", 46, {{3, 8}, {2, 4}, {3, 8}}, 3},
        {"aggregation rows short", 54, {{3, 8}, {3, 1}, {3, 7}}, 3},
        {"aggregation weights short", 56, {{3, 8}, {3, 1}, {3, 8}, {2, 1}}, 3},
        {"more images than the batch holds", 54, {{3, 8}, {3, 1}, {3, 8}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = ownBatch(static_cast<int32_t>(c.capacity));
        // One stored descriptor gives the batch a count and bytes that can be seen to survive.
        ASSERT_EQ(b->add(filled(1).get()), tolm::IDescriptorBatch::Error::Ok);
        auto agg = ownDescriptor();
        agg->setDescriptor(run(9).data());
        ExtractContext ctx = context(3, c.version);
        ctx.batch = b;
        ctx.aggregation = agg;
        float scores[3] = {7, 7, 7};
        ctx.garbageScores = tolm::Span<float>(scores, 3);
        std::vector<nurlo::Tensor> outs;
        for (const auto& s : c.shapes)
            outs.push_back(s.size() == 1
                               ? nurlo::Tensor(nurlo::DataType::UInt8, nurlo::TensorShape{3, 8})
                               : output(s[0], s[1], std::vector<float>(64, 0.5f)));
        ctx.result = nurlo::runtime::Result(std::move(outs));
        LogCapture log;
        // The exception is caught by hand because its error code is compared; ADD_FAILURE covers a
        // decode that returns.
        try {
            DescriptorDecoder::decode(ctx);
            ADD_FAILURE() << "decoded";
        } catch (const tolm::Exception& e) {
            EXPECT_EQ(e.getError(), TOLMError::Internal);
        }
        // A failure is logged once at level 1, not again on its way out.
        EXPECT_EQ(log.countAtLevel(1), 1u);
        EXPECT_EQ(b->getCount(), 1u);
        EXPECT_EQ(slot(*b, 0), run(1));
        EXPECT_EQ(bytesOf(*agg), run(9));
        EXPECT_EQ(scores[0], 7.0f);
    }
    // The single form reads one descriptor's worth.
    auto d = ownDescriptor();
    ExtractContext ctx = context(1);
    ctx.descriptor = d;
    // Output 0 has 7 columns instead of 8. The new descriptor must keep its bytes of 0; zeros
    // decoded into it would show as 128.
    ctx.result = results({output(1, kLength - 1), output(1, 1), output(1, kLength)});
    EXPECT_THROW(DescriptorDecoder::decode(ctx), tolm::Exception);
    EXPECT_EQ(bytesOf(*d), std::vector<uint8_t>(kLength, 0));
}

}  // namespace
}  // namespace korvane_test
