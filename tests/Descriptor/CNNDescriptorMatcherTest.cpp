/*
 * Exercises CNNDescriptorMatcher from three sides: directly through its create function, through
 * the descriptor factory with runtime settings, and through the public engine interfaces on sample
 * data. The fixture writes small model configs into two temporary directories, so that two
 * factories can produce descriptors with the same version number but different lengths.
 * Table-driven tests feed bad and good operands to the one-to-one and one-to-many match calls,
 * then compare the error code, the logged message and the output values. Others cover the mapping
 * between distance and similarity and the checks made at creation. Expected numbers rest on one
 * convention throughout: a byte difference of 128 counts as 1.0 in a component.
 */
#include <gtest/gtest.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IKorvane.h>
#include <tolm/IKorvaneMobile.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Descriptor/CNNDescriptorMatcher.h"
#include "DescriptorFixture.h"

namespace korvane_test {
namespace {

using matcher::DistanceType;
using tolm::MatchingResult;
using tolm::TOLMError;
using tolm_internal::CNNDescriptorMatcher;
using Value = tolm::ISettingsProvider::Value;

// The distance a failed one-to-one match must report. Paired with similarity 0, it makes a failed
// result read as the worst possible match even if the caller ignores the error code.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A descriptor configuration with Platt coefficients L1 (0.5, -1) and
// L2 (2, -1): similarity 1 / (1 + e^(2d - 1)) for the L2 distance d.
std::string configWithPlatt(const std::string& params) {
    // Builds the plain configuration first and then splices the Platt section in just before the
    // closing tag. descriptorConfig must therefore produce text containing "</settings>":
    // otherwise find returns npos and insert throws std::out_of_range.
    std::string text = descriptorConfig(params);
    const std::string platt =
        "\t<section name=\"PlattScaling\">\n"
        "\t\t<param name=\"params_L1\" type=\"Value::Float2\" x=\"0.5\" y=\"-1\" />\n"
        "\t\t<param name=\"params_L2\" type=\"Value::Float2\" x=\"2\" y=\"-1\" />\n"
        "\t</section>\n";
    text.insert(text.find("</settings>"), platt);
    return text;
}

// The descriptor fixture's data directory with Platt coefficients for 46 and
// a version 54 (8 bytes); a second engine whose version 46 has 16 bytes, as a
// data directory of another model build would.
class MatcherTest : public DescriptorFactoryTest {
protected:
    // Versions 46 and 54 get the same length, 8, so a pair made of one of each differs in version
    // and not in length. The other directory reuses the number 46 with length 16, which gives the
    // opposite case: equal versions, unequal lengths.
    MatcherTest() {
        dir.write("cnndescriptor_46.conf",
                  configWithPlatt(intParam("length", 8) + textParam("type", "face")));
        dir.write("cnndescriptor_54.conf",
                  configWithPlatt(intParam("length", 8) + textParam("type", "face")));
        otherDir.write("cnndescriptor_46.conf",
                       descriptorConfig(intParam("length", 16) + textParam("type", "face")));
        otherEngine = FakeEngine::create();
        otherEngine->dataDirectory = otherDir.path();
        otherEngine->settings = tolm_internal::Config::create();
        otherFactory = tolm_internal::DescriptorFactory::create(tolm_internal::RuntimeContext{},
                                                                otherEngine.get());
    }

    // Creates the matcher from the fixture's own directory, so version 46 means 8 bytes here.
    // EXPECT is used because the ASSERT macros need a function returning void; after a failed
    // creation the test goes on with whatever value came back.
    tolm::IDescriptorMatcherPtr matcherOf(uint32_t version, DistanceType type = DistanceType::L2,
                                          bool calcSimilarity = true, bool calcSqrt = true) {
        auto created = CNNDescriptorMatcher::create(
            dir.path().c_str(), version, type, tolm_internal::CC_CPU, calcSimilarity, calcSqrt);
        EXPECT_EQ(created.getError(), TOLMError::Ok);
        return created.value;
    }
    // A version-46 descriptor whose bytes are 0x10 + i, with `shifted` of
    // its bytes (from byte 0 on) raised by `step`.
    tolm::IDescriptorPtr near46(uint32_t shifted, uint8_t step) {
        // The cast wraps modulo 256, which would turn a raise into a large drop. The tests stay
        // clear of that: the biggest raised byte is 0x13 + 64 = 83. The index is unchecked, so
        // `shifted` must not exceed the number of bytes.
        std::vector<uint8_t> bytes = run(0x10);
        for (uint32_t i = 0; i < shifted; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + step);
        tolm::IDescriptorPtr d = descriptor(46);
        d->setDescriptor(bytes.data());
        return d;
    }
    // Carries version 46 like the fixture's ordinary descriptors but is 16 bytes long, because the
    // other factory reads the other directory. Its bytes are never set, as it is used only where
    // the length is refused.
    tolm::IDescriptorPtr long46() {
        auto result = otherFactory->createDescriptor(46, nullptr);
        EXPECT_EQ(result.getError(), TOLMError::Ok);
        return result.value;
    }

    enum class Operand { Null, D46, D54, Long46, CallerMade };
    // The descriptors the check tables name; D46 has the bytes 0x10 + i.
    const tolm::IDescriptor* operand(Operand o) {
        // All operands are built on the first call and then kept by the map for the life of the
        // fixture, so the raw pointers handed out stay valid throughout a test. Operand::Null is
        // left out on purpose: the lookup misses and yields nullptr.
        if (operands_.empty()) {
            operands_[Operand::D46] = near46(0, 0);
            operands_[Operand::D54] = filled(0x10, 54);
            operands_[Operand::Long46] = long46();
            operands_[Operand::CallerMade] = CallerDescriptor::create();
        }
        const auto it = operands_.find(o);
        return it == operands_.end() ? nullptr : it->second.get();
    }

    // The factory is given only a raw pointer to the engine, so the declaration order matters.
    // Members are destroyed in reverse: the stored descriptors go first, then the factory, the
    // engine and last the directory.
    TempDir otherDir;
    tolm::Ref<FakeEngine> otherEngine;
    tolm::Ref<tolm_internal::DescriptorFactory> otherFactory;

private:
    std::map<Operand, tolm::IDescriptorPtr> operands_;
};

TEST_F(MatcherTest, OneToOneChecksInOrder) {
    struct Case {
        const char* name;
        Operand first, second;
        uint32_t matcherVersion;
        TOLMError code;
        const char* message;
    };
    // Several rows break more than one rule, and the expected message shows which check wins.
    // NullBoth must name the first descriptor. In Versions46And54 the second operand also
    // disagrees with the 46 matcher, yet the pair comparison is what must be reported. Messages
    // are compared literally, so a change of wording in the matcher has to be repeated here.
    const Case cases[] = {
        {"NullFirst", Operand::Null, Operand::D46, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] First descriptor is null."},
        {"NullBoth", Operand::Null, Operand::Null, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] First descriptor is null."},
        {"NullSecond", Operand::D46, Operand::Null, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] Second descriptor is null."},
        {"CallerMadeFirst", Operand::CallerMade, Operand::D46, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] First descriptor was not made by this library."},
        {"CallerMadeSecond", Operand::D46, Operand::CallerMade, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] Second descriptor was not made by this library."},
        {"Versions46And54", Operand::D46, Operand::D54, 46, TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Descriptors have different model versions (46 and 54) and "
         "therefore, are incompatible."},
        {"Pair46On54Matcher", Operand::D46, Operand::D46, 54, TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Input descriptor model versions (46) is incorect: 54 is "
         "expected."},
        // Same version, another engine's length: the library would read 8
        // bytes of a 16-byte descriptor, or 16 of an 8-byte one.
        {"LengthMismatch", Operand::D46, Operand::Long46, 46, TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Second descriptor length (16) is incorrect: 8 is expected."},
    };
    // Created before the loop so that their creation messages stay out of the captures made for
    // the cases. Index 0 is version 46 and index 1 is version 54; a table value other than 46
    // selects the latter.
    const tolm::IDescriptorMatcherPtr matchers[] = {matcherOf(46), matcherOf(54)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, so a message logged by an earlier row cannot satisfy a later one.
        LogCapture log;
        const auto& m = matchers[c.matcherVersion == 46 ? 0 : 1];
        auto result = m->match(operand(c.first), operand(c.second));
        EXPECT_EQ(result.getError(), c.code);
        EXPECT_EQ(result.value.distance, kInf);
        EXPECT_EQ(result.value.similarity, 0.0f);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST_F(MatcherTest, OneToOneDistanceAndSimilarity) {
    const tolm::IDescriptorMatcherPtr m = matcherOf(46);
    EXPECT_EQ(m->getModelVersion(), 46u);
    // The second descriptor has its first four bytes raised by 64, from 0x10..0x13 to 0x50..0x53,
    // and the other four equal to the first descriptor's.
    const tolm::IDescriptorPtr a = near46(0, 0), b = near46(4, 64);
    auto self = m->match(a.get(), a.get());
    ASSERT_EQ(self.getError(), TOLMError::Ok);
    EXPECT_EQ(self.value.distance, 0.0f);
    // Even identical descriptors do not reach similarity 1: at d = 0 the exponent is -1, which
    // gives about 0.731. At d = 1, checked below, the exponent is +1 and the result about 0.269.
    EXPECT_NEAR(self.value.similarity, 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    // Four components 0.5 apart: L2 = sqrt(4 * 64^2) / 128 = 1.
    auto pair = m->match(a.get(), b.get());
    ASSERT_EQ(pair.getError(), TOLMError::Ok);
    EXPECT_FLOAT_EQ(pair.value.distance, 1.0f);
    EXPECT_NEAR(pair.value.similarity, 1.0 / (1.0 + std::exp(1.0)), 1e-6);
}

// Names the batches in the one-to-many table. Null has no entry in the map of batches, so its
// lookup gives a null pointer, the same device as Operand::Null.
enum class Candidates { Null, Three, Five, Empty, Long, CallerMade };

TEST_F(MatcherTest, OneToManyChecksInOrder) {
    // Slot k of the batches lies k / 128 from the reference (byte 0 raised by k).
    auto batchOf = [&](uint32_t count) {
        tolm::IDescriptorBatchPtr b = batch(5);
        // The descriptor is a temporary that lives only until the end of the statement, so the add
        // call has to take what it needs from it before returning. With count 0 the loop is
        // skipped and the batch stays empty.
        for (uint32_t k = 0; k < count; ++k)
            EXPECT_EQ(b->add(near46(1, static_cast<uint8_t>(k)).get()),
                      tolm::IDescriptorBatch::Error::Ok);
        return b;
    };
    std::map<Candidates, tolm::IDescriptorBatchPtr> batches = {
        {Candidates::Three, batchOf(3)},
        {Candidates::Five, batchOf(5)},
        {Candidates::Empty, batchOf(0)},
        {Candidates::CallerMade, CallerBatch::create()}};
    {
        // Built apart from the list above because it comes from the other factory and uses ASSERT,
        // which can leave the test body but not a lambda that returns a value. Its version is 46
        // and its descriptors are 16 bytes long.
        auto created = otherFactory->createDescriptorBatch(3, 46);
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        ASSERT_EQ(created.value->add(long46().get()), tolm::IDescriptorBatch::Error::Ok);
        batches[Candidates::Long] = created.value;
    }
    auto candidates = [&](Candidates c) -> const tolm::IDescriptorBatch* {
        const auto it = batches.find(c);
        return it == batches.end() ? nullptr : it->second.get();
    };
    // `spanSize` is how many of the five result slots the matcher gets to see, and `written` is
    // how many of them, counted from slot 0, it must fill.
    struct Case {
        const char* name;
        Operand reference;
        Candidates batch;
        uint32_t spanSize;
        uint32_t matcherVersion;
        TOLMError code;
        const char* message;  // null: none expected
        uint32_t written;
    };
    // The order of checks is pinned by rows with a second defect further down the chain. An empty
    // span is reported although the batch is null too, a null batch although the reference is null
    // too, and a short span although the reference is null. In Versions54And46 the reference also
    // disagrees with the matcher, but the mismatch between reference and batch comes first.
    const Case cases[] = {
        {"EmptySpanNullBatch", Operand::D46, Candidates::Null, 0, 46, TOLMError::BufferIsNull,
         "[CNNDescriptorMatcher] Result output buffer was empty.", 0},
        {"NullBatch", Operand::Null, Candidates::Null, 5, 46, TOLMError::InvalidDescriptorBatch,
         "[CNNDescriptorMatcher] Candidate batch is null.", 0},
        {"CallerMadeBatch", Operand::D46, Candidates::CallerMade, 5, 46,
         TOLMError::InvalidDescriptorBatch,
         "[CNNDescriptorMatcher] Candidate batch was not made by this library.", 0},
        {"SpanShorterThanBatch", Operand::Null, Candidates::Five, 3, 46,
         TOLMError::InvalidBufferSize,
         "[CNNDescriptorMatcher] Length of `results` must be at least the same as the length of "
         "the candidates batch.",
         0},
        {"NullReference", Operand::Null, Candidates::Three, 5, 46, TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] Reference descriptor is null.", 0},
        {"CallerMadeReference", Operand::CallerMade, Candidates::Three, 5, 46,
         TOLMError::InvalidDescriptor,
         "[CNNDescriptorMatcher] Reference descriptor was not made by this library.", 0},
        {"Versions54And46", Operand::D54, Candidates::Three, 5, 46,
         TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Descriptors have different model versions (54 and 46) and "
         "therefore, are incompatible.",
         0},
        {"Batch46On54Matcher", Operand::D46, Candidates::Three, 5, 54,
         TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Input descriptor model versions (46) is incorect: 54 is "
         "expected.",
         0},
        {"ReferenceLengthMismatch", Operand::Long46, Candidates::Three, 5, 46,
         TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Reference descriptor length (16) is incorrect: 8 is expected.", 0},
        {"BatchLengthMismatch", Operand::D46, Candidates::Long, 5, 46,
         TOLMError::IncompatibleDescriptors,
         "[CNNDescriptorMatcher] Candidate batch descriptor length (16) is incorrect: 8 is "
         "expected.",
         0},
        {"BatchOf3IntoSpanOf5", Operand::D46, Candidates::Three, 5, 46, TOLMError::Ok, nullptr, 3},
        {"CountZero", Operand::D46, Candidates::Empty, 5, 46, TOLMError::Ok, nullptr, 0},
    };
    const tolm::IDescriptorMatcherPtr matchers[] = {matcherOf(46), matcherOf(54)};
    // Values no successful match can yield, since a distance is not negative and a similarity lies
    // between 0 and 1. A slot still holding them was not written.
    const MatchingResult untouched{-1.0f, -2.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five slots exist whatever the span size. In the row with span size 0 the pointer passed
        // is still non-null, so BufferIsNull has to follow from the length. In the row with size
        // 3, a write past the span would land in slots 3 or 4 and be caught below.
        std::vector<MatchingResult> results(5, untouched);
        LogCapture log;
        const auto& m = matchers[c.matcherVersion == 46 ? 0 : 1];
        EXPECT_EQ(m->match(operand(c.reference), candidates(c.batch),
                           tolm::Span<MatchingResult>(results.data(), c.spanSize)),
                  c.code);
        if (c.message)
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        else
            EXPECT_EQ(log.countAtLevel(1), 0u);
        // Checks all five slots, not just the written ones, so a refused call must leave the
        // output alone and a batch of 3 must leave slots 3 and 4. For slot 2 the distance is 2 /
        // 128 = 0.015625 and the similarity 1 / (1 + e^(0.03125 - 1)), about 0.725.
        for (uint32_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            if (i < c.written) {
                EXPECT_FLOAT_EQ(results[i].distance, i / 128.0f);
                EXPECT_NEAR(results[i].similarity, 1.0 / (1.0 + std::exp(2.0 * i / 128.0 - 1.0)),
                            1e-6);
            } else {
                EXPECT_EQ(results[i].distance, untouched.distance);
                EXPECT_EQ(results[i].similarity, untouched.similarity);
            }
        }
    }
}

TEST_F(MatcherTest, SimilarityThenDistancePassThroughBothMappings) {
    const tolm::IDescriptorMatcherPtr m = matcherOf(46);
    const float distances[] = {0.0f, 0.25f, 1.0f, 2.0f};
    std::vector<MatchingResult> results;
    // The similarity starts at -1, outside its range, so the first check passes only if
    // calcSimilarity has overwritten it.
    for (float d : distances) results.push_back({d, -1.0f});
    EXPECT_EQ(m->calcSimilarity(results), TOLMError::Ok);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_NEAR(results[i].similarity, 1.0 / (1.0 + std::exp(2.0 * distances[i] - 1.0)), 1e-6)
            << i;
        // Wipes the distance so that calcDistance can recover it only from the similarity. The
        // inverse is d = (ln(1/s - 1) + 1) / 2: for d = 1, s is 1 / (1 + e), 1/s - 1 is e, and d
        // comes back as (1 + 1) / 2 = 1.
        results[i].distance = -1.0f;
    }
    EXPECT_EQ(m->calcDistance(results), TOLMError::Ok);
    // The tolerance is ten times wider than for the similarity, because the value has been through
    // a float similarity and a logarithm on its way back.
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_NEAR(results[i].distance, distances[i], 1e-5f) << i;
    // An empty span is a valid request with nothing to do in both directions, unlike in the
    // one-to-many match, where it is an error.
    EXPECT_EQ(m->calcSimilarity(tolm::Span<MatchingResult>()), TOLMError::Ok);
    EXPECT_EQ(m->calcDistance(tolm::Span<MatchingResult>()), TOLMError::Ok);
}

TEST_F(MatcherTest, CreationChecks) {
    // Both configs must be on disk before the matchers below are created, since creation is what
    // loads them and checks the length.
    writeConfig(47, intParam("length", 0));
    writeConfig(48, textParam("type", "face"));  // no "length"
    struct Case {
        const char* name;
        uint32_t version;
        DistanceType type;
        TOLMError code;
        std::string message;
    };
    // Versions 43 and 99 fail differently: 43 is refused as a version, while 99 gets past that
    // check and fails when its file cannot be loaded. The last two messages contain the temporary
    // directory's path, which is why the column is a std::string and not a literal.
    const Case cases[] = {
        {"Version43", 43, DistanceType::L2, TOLMError::InvalidInput,
         "[CNNDescriptorMatcher] Unsupported model version 43 requested."},
        {"UnknownDistance", 46, static_cast<DistanceType>(2), TOLMError::InvalidConfig,
         "[CNNDescriptorMatcher] Unsupported distance function requested."},
        {"MissingFile", 99, DistanceType::L2, TOLMError::InvalidConfig,
         "[CNNDescriptorMatcher] Failed to load CNN descriptor config from " + dir.path() +
             "/cnndescriptor_99.conf."},
        {"LengthZero", 47, DistanceType::L1, TOLMError::InvalidConfig,
         "[CNNDescriptorMatcher] Invalid descriptor length 0 in " + dir.path() +
             "/cnndescriptor_47.conf."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto created = CNNDescriptorMatcher::create(dir.path().c_str(), c.version, c.type,
                                                    tolm_internal::CC_CPU, true, true);
        EXPECT_EQ(created.getError(), c.code);
        EXPECT_FALSE(created.value);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }

    // Without "length" the matcher expects 512-byte descriptors.
    otherDir.write("cnndescriptor_48.conf",
                   descriptorConfig(intParam("length", 8) + textParam("type", "face")));
    // The other directory gives version 48 a length of 8, while the fixture's own config for 48
    // has none. Descriptor and matcher therefore agree on the version and differ only in length,
    // which lets the default of 512 show up in the message.
    auto d = otherFactory->createDescriptor(48, nullptr);
    ASSERT_EQ(d.getError(), TOLMError::Ok);
    // Opened before the matcher is created, because the version message checked next is logged
    // during creation.
    LogCapture log;
    const tolm::IDescriptorMatcherPtr m = matcherOf(48);
    EXPECT_TRUE(log.contains("[CNNDescriptorMatcher] Model version: 48."));
    EXPECT_EQ(m->match(d.value.get(), d.value.get()).getError(),
              TOLMError::IncompatibleDescriptors);
    EXPECT_TRUE(
        log.contains("[CNNDescriptorMatcher] First descriptor length (8) is incorrect: 512 is "
                     "expected."));
}

TEST_F(MatcherTest, FactorySettingsReachTheMatcher) {
    // Gives the engine a fresh settings object for the rows below to write into.
    engine->runtimeSettings = tolm_internal::Config::create();
    // Four components 0.25 apart: L1 = 4 * 32 / 128 = 1, L2^2 = 4 * 32^2 / 16384
    // = 0.25, L2 = 0.5.
    const tolm::IDescriptorPtr a = near46(0, 0), b = near46(4, 32);
    struct Case {
        const char* name;
        const char* distance;
        int calcSimilarity;
        int calcDistanceSqrt;
        float expectedDistance;
        bool similarity;
    };
    // The root setting matters only for L2: without it 0.5 becomes 0.25, while L1 stays at 1.
    // `similarity` says only whether a nonzero value is expected, not which one.
    const Case cases[] = {
        {"Defaults", "L2", 1, 1, 0.5f, true},      {"L1", "L1", 1, 1, 1.0f, true},
        {"NoSimilarity", "L2", 0, 1, 0.5f, false}, {"SquaredL2", "L2", 1, 0, 0.25f, true},
        {"L1WithoutRoot", "L1", 1, 0, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three settings are written for every row, so nothing carries over from the row
        // before. They have to be in place before createMatcher, whose result is what the row
        // examines.
        setSetting("distance", Value(c.distance));
        setSetting("calcSimilarity", Value(c.calcSimilarity));
        setSetting("calcDistanceSqrt", Value(c.calcDistanceSqrt));
        auto created = factory->createMatcher(46);
        ASSERT_EQ(created.getError(), TOLMError::Ok);
        auto r = created.value->match(a.get(), b.get());
        ASSERT_EQ(r.getError(), TOLMError::Ok);
        EXPECT_FLOAT_EQ(r.value.distance, c.expectedDistance);
        // With similarity switched off the field must be exactly 0. The Platt curve is strictly
        // positive at these distances, so nonzero is enough to tell that it was computed.
        EXPECT_EQ(r.value.similarity != 0.0f, c.similarity);
    }
}

// The engine's road on the build's sample data directory: for every sample
// version, descriptors made and filled through the engine, matched by the
// engine's matcher with the sample settings (L2 with the root, similarity on).
TEST(MatcherRoad, SampleVersionsMatchEngineDescriptors) {
    // The macro must come from the build as a string literal naming the sample data directory. No
    // fixture is used here, so the configs are the sample ones and not the 8-byte ones written
    // above.
    const std::string dataDir = KORVANE_SAMPLE_DATA_DIR;
    auto engine = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
    ASSERT_EQ(engine.getError(), TOLMError::Ok);
    struct Case {
        uint32_t version;
        uint32_t length;
    };
    // The lengths must agree with the sample configs; the descriptor made for the version is
    // checked against them before its bytes are filled.
    for (const Case& c : {Case{44, 256}, Case{45, 256}, Case{46, 512}, Case{54, 512}, Case{56, 512},
                          Case{102, 512}}) {
        SCOPED_TRACE(c.version);
        auto m = engine.value->createMatcher(c.version);
        ASSERT_EQ(m.getError(), TOLMError::Ok);
        EXPECT_EQ(m.value->getModelVersion(), c.version);
        auto a = engine.value->createDescriptor(c.version);
        auto b = engine.value->createDescriptor(c.version);
        ASSERT_EQ(a.getError(), TOLMError::Ok);
        ASSERT_EQ(b.getError(), TOLMError::Ok);
        ASSERT_EQ(a.value->getDescriptorLength(), c.length);
        // Four components of 0.5 against zeros: L2 = sqrt(4 * 64^2) / 128 = 1.
        std::vector<uint8_t> bytes(c.length, 128);
        a.value->setDescriptor(bytes.data());
        // Spreads the four changed bytes over the whole descriptor, at 0, 85, 170 and 255 for
        // length 256 and at 0, 170, 341 and 511 for length 512. A distance computed over only part
        // of the bytes would come out below 1. The buffer is reused after filling the first
        // descriptor, so the test relies on setDescriptor taking a copy.
        for (uint32_t i : {0u, c.length / 3, 2 * c.length / 3, c.length - 1}) bytes[i] = 192;
        b.value->setDescriptor(bytes.data());

        auto pair = m.value->match(a.value.get(), b.value.get());
        ASSERT_EQ(pair.getError(), TOLMError::Ok);
        EXPECT_FLOAT_EQ(pair.value.distance, 1.0f);
        // "params_L2" (4.25, -5.5): 1 / (1 + e^(4.25 - 5.5)); similarity falls as the distance grows.
        EXPECT_NEAR(pair.value.similarity, 0.7772999f, 1e-6f);

        // Has room for three descriptors but receives two, so the third result must keep its -1.
        auto batch = engine.value->createDescriptorBatch(3, c.version);
        ASSERT_EQ(batch.getError(), TOLMError::Ok);
        ASSERT_EQ(batch.value->add(a.value.get()), tolm::IDescriptorBatch::Error::Ok);
        ASSERT_EQ(batch.value->add(b.value.get()), tolm::IDescriptorBatch::Error::Ok);
        MatchingResult results[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
        ASSERT_EQ(m.value->match(a.value.get(), batch.value.get(), results), TOLMError::Ok);
        EXPECT_EQ(results[0].distance, 0.0f);
        EXPECT_FLOAT_EQ(results[1].distance, 1.0f);
        // Compared exactly, not within a tolerance: the one-to-many path has to give the same
        // float as the one-to-one path for the same pair.
        EXPECT_EQ(results[1].similarity, pair.value.similarity);
        EXPECT_EQ(results[2].distance, -1.0f);
    }

    // A literal 0 chooses the version form of createDescriptor on both
    // interfaces (the archive form takes its flags explicitly).
    auto mobile = tolm::createKorvaneMobile(dataDir.c_str(), nullptr, nullptr);
    ASSERT_EQ(mobile.getError(), TOLMError::Ok);
    // Version 0 stands for the default model, which must resolve to 44 for descriptors and
    // matchers alike. If the two resolved differently, the match at the end would be refused for
    // its versions.
    auto d = mobile.value->createDescriptor(0);
    ASSERT_EQ(d.getError(), TOLMError::Ok);
    EXPECT_EQ(d.value->getModelVersion(), 44u) << "the default model";
    EXPECT_EQ(engine.value->createDescriptor(0).getError(), TOLMError::Ok);
    auto m = mobile.value->createMatcher(0);
    ASSERT_EQ(m.getError(), TOLMError::Ok);
    EXPECT_EQ(m.value->getModelVersion(), 44u);
    // The descriptor was never filled, so only the error code is checked here and not the
    // distance.
    EXPECT_EQ(m.value->match(d.value.get(), d.value.get()).getError(), TOLMError::Ok);
}

}  // namespace
}  // namespace korvane_test
