/*
 * Builds small models in memory, damages or varies them, and checks the status that comes back
 * when their bytes are read. The bytes go either straight to checkPlanBytes, mostly through
 * check(), or into a temporary file opened with a PlanLibrary, so both routes are covered. The
 * checker tests are tables of builder lambdas, where a whole table expects the same status. Damage
 * comes from cutting the bytes short or from a generator with a fixed seed, so a failing round
 * repeats on the next run. No network is executed here.
 */
#include <gtest/gtest.h>
#include <nurlo/Plan.h>
#include <nurlo/testing/FaultHooks.h>

#include <functional>
#include <string>

#include "support/NetFixtures.h"
#include "support/RuntimeLogCapture.h"

namespace {

using korvane_test::TempDir;
using korvane_test::TinyCnn;
using nurlo::Status;
using onnx_writer::Model;

// A one-node model over data [N, 3, 4, 4]; `build` adds the node and the
// constants it needs, reading "data" and writing "y".
Model singleNodeModel(const std::function<void(Model&)>& build, int64_t opset = 13) {
    // The output keeps the input's shape whatever node `build` adds, so a case meant to be
    // accepted must leave [N, 3, 4, 4] unchanged.
    Model m(opset);
    m.input("data", onnx_writer::kFloat, {"N", 3, 4, 4});
    build(m);
    m.output("y", onnx_writer::kFloat, {"N", 3, 4, 4});
    return m;
}

Status check(const Model& m) {
    // The bytes need a named string, because the checker gets a bare pointer and size that must
    // stay valid during the call.
    const std::string bytes = m.serialize();
    return nurlo::testing::checkPlanBytes(bytes.data(), bytes.size());
}

TEST(NurloPlanLibrary, OpensAPlanWithMetadataInputsAndOutputsInFileOrder) {
    TempDir dir;
    Model m = TinyCnn().model();
    m.metadata("shape:data", "1x3x64x64").metadata("shape", "(1,3,8,8)").metadata("shape", "dup");
    const std::string path = korvane_test::writeModel(dir, "tiny_cpu.plan", m);

    // Declared outside the block so that this reference is still held once the library is
    // destroyed at the closing brace.
    std::shared_ptr<nurlo::Plan> plan;
    {
        nurlo::PlanLibrary library;
        EXPECT_FALSE(library.isOpen());
        ASSERT_EQ(library.open(path), Status::Success);
        // A library opens once: even the same path is refused the second time, and the metadata
        // checks that follow show that the first contents stay in place.
        EXPECT_EQ(library.open(path), Status::ArgumentsError);
        EXPECT_EQ(library.metadata().at("shape:data"), "1x3x64x64");
        EXPECT_EQ(library.metadata().at("shape"), "(1,3,8,8)");  // the first of a repeated key
        ASSERT_EQ(library.openedPlans().size(), 1u);
        // The file holds a single plan, and it is returned for this device class although
        // RunTest.cpp loads the same kind of file as CPU.
        EXPECT_EQ(library.loadPlan(nurlo::DeviceClass::NPU_ASCEND, plan, nullptr), Status::Success);
        EXPECT_EQ(plan, library.openedPlans()[0]);
        std::shared_ptr<nurlo::Plan> byIndex;
        EXPECT_EQ(library.loadPlan(0, byIndex), Status::Success);
        EXPECT_EQ(byIndex, plan);
        // With one opened plan, index 1 is the first past the end.
        EXPECT_EQ(library.loadPlan(1, byIndex), Status::ArgumentsError);
    }
    // The plan outlives its library.
    ASSERT_EQ(plan->inputs().size(), 1u);
    EXPECT_EQ(plan->inputs()[0].name, "data");
    // Symbolic dimensions are reported as -1 and fixed ones keep their number, so only the three
    // channels are fixed here.
    EXPECT_EQ(plan->inputs()[0].dims, (std::vector<int64_t>{-1, 3, -1, -1}));
    ASSERT_EQ(plan->outputs().size(), 2u);
    // The order matters to callers that fetch outputs by index: RunTest.cpp takes "prob" as output
    // 0 and "feat" as output 1.
    EXPECT_EQ(plan->outputs()[0].name, "prob");
    EXPECT_EQ(plan->outputs()[1].name, "feat");
    EXPECT_EQ(plan->path(), path);
}

TEST(NurloPlanLibrary, UnopenedLibraryRefusesToLoad) {
    nurlo::PlanLibrary library;
    std::shared_ptr<nurlo::Plan> plan;
    EXPECT_EQ(library.loadPlan(nurlo::DeviceClass::CPU, plan), Status::NotInitialized);
    // Index 0 gives NotInitialized here, while a bad index on an opened library gives
    // ArgumentsError, so the two mistakes can be told apart.
    EXPECT_EQ(library.loadPlan(0, plan), Status::NotInitialized);
    // Neither failed load may leave anything in the caller's pointer.
    EXPECT_EQ(plan, nullptr);
    EXPECT_TRUE(library.metadata().empty());
    EXPECT_EQ(library.open(nullptr), Status::ArgumentsError);
}

TEST(NurloPlanLibrary, MissingTruncatedAndCorruptedFilesAreStatusesNotCrashes) {
    TempDir dir;
    const std::string good = TinyCnn().model().serialize();
    nurlo::PlanLibrary missing;
    // An absent file is a plain Error. InvalidPlan is kept for files that exist but whose contents
    // are refused, as in the table below.
    EXPECT_EQ(missing.open(dir.file("absent.plan")), Status::Error);
    EXPECT_FALSE(missing.isOpen());

    // The damaged forms are an empty file, the first half of a good one, its first three bytes, a
    // run of equal bytes and plain text. The byte count printed on failure shows which one it was.
    const std::string cases[] = {"", good.substr(0, good.size() / 2), good.substr(0, 3),
                                 std::string(64, '\xff'), "not a model at all"};
    for (const auto& bytes : cases) {
        nurlo::PlanLibrary library;
        EXPECT_EQ(library.open(dir.write("bad.plan", bytes)), Status::InvalidPlan) << bytes.size();
        EXPECT_FALSE(library.isOpen());
    }
}

TEST(NurloPlanLibrary, ReaderSurvivesTruncatedAndFlippedInputs) {
    // Every prefix and a spread of flipped bytes: each input parses or is
    // refused, never read out of bounds (run under the sanitizers).
    const std::string good = TinyCnn().model().serialize();
    // The intact bytes have to pass first; otherwise the refusals of the prefixes below would
    // prove nothing.
    ASSERT_EQ(nurlo::testing::checkPlanBytes(good.data(), good.size()), Status::Success);
    // The loop stops one short of the full size, so it covers the empty input and each proper
    // prefix, and none of them may pass as a smaller model.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(nurlo::testing::checkPlanBytes(good.data(), n), Status::InvalidPlan) << n;
    uint32_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = good;
        // Rounds make one to four flips: round 0 makes one, round 3 makes four, and round 4 starts
        // again at one.
        for (int k = 0; k < 1 + round % 4; ++k) {
            // Unsigned arithmetic wraps modulo 2^32, which is well defined. The first step turns
            // 12345 into 87628868.
            state = state * 1664525u + 1013904223u;
            // Bits 8 and up choose the byte and bits 4 to 6 choose the bit; the lowest four are
            // left out because they repeat quickly in this kind of generator. For 87628868 the
            // byte is 342300 modulo the size and the bit is 4, a mask of 16.
            bytes[(state >> 8) % bytes.size()] ^= static_cast<char>(1u << ((state >> 4) % 8));
        }
        const Status s = nurlo::testing::checkPlanBytes(bytes.data(), bytes.size());
        // Success is allowed because a flip can land in a value that still parses, or two flips
        // can hit the same bit and cancel out. No other status is acceptable.
        EXPECT_TRUE(s == Status::Success || s == Status::InvalidPlan);
    }
    // A varint longer than ten bytes and a length past the end.
    const std::string longVarint(12, '\x80');
    // Each byte carries seven bits and a flag that says more follow. Ten bytes are enough for 64
    // bits, since nine hold only 63, and here the flag is still set in the twelfth.
    EXPECT_EQ(nurlo::testing::checkPlanBytes(longVarint.data(), longVarint.size()),
              Status::InvalidPlan);
    // The string ends right after the length, so a reader that trusted it would run off the end of
    // a five-byte buffer.
    const std::string pastEnd = "\x3a\xff\xff\xff\x0f";
    EXPECT_EQ(nurlo::testing::checkPlanBytes(pastEnd.data(), pastEnd.size()), Status::InvalidPlan);
}

TEST(NurloPlanLibrary, CorruptedFilesThatStillParseNeverCrashTheLoad) {
    TempDir dir;
    const std::string good = TinyCnn().model().serialize();
    uint32_t state = 99;
    int opened = 0;
    for (int round = 0; round < 200; ++round) {
        std::string bytes = good;
        // One to three bytes are replaced per round. Unlike the bit flips above, whole bytes are
        // overwritten and the result goes through a file and the library.
        for (int k = 0; k <= round % 3; ++k) {
            state = state * 1664525u + 1013904223u;
            // The new value is the top byte of the state. It may equal the old byte, in which case
            // that step changes nothing.
            bytes[(state >> 8) % bytes.size()] = static_cast<char>(state >> 24);
        }
        nurlo::PlanLibrary library;
        const Status s = library.open(dir.write("flipped.plan", bytes));
        EXPECT_TRUE(s == Status::Success || s == Status::InvalidPlan);
        // The comparison is evaluated first and adds 0 or 1.
        opened += s == Status::Success;
    }
    // At least one of the 200 rounds must be refused, which catches a reader that accepts damaged
    // files without noticing.
    EXPECT_LT(opened, 200);
}

// One model that must be refused, along with the text that its error message has to contain.
struct RefusedCase {
    // Used both as the failure label and as the text searched for in the error log, so it has to
    // match the wording of the message.
    const char* what;
    std::function<void(Model&)> build;
    // Kept per case because sets 11 and 18 are themselves refused, and HardSwish is refused at 13
    // but accepted at 14.
    int64_t opset;
};

TEST(NurloPlanChecker, RefusesOperatorsAndFormsComputedWrongly) {
    const RefusedCase cases[] = {
        {"InstanceNormalization",
         [](Model& m) {
             m.initializer("s", {3}, {1, 1, 1});
             m.initializer("b", {3}, {0, 0, 0});
             m.node("InstanceNormalization", {"data", "s", "b"}, {"y"});
         },
         13},
        {"Shape", [](Model& m) { m.node("Shape", {"data"}, {"y"}); }, 13},
        {"Cast", [](Model& m) { m.node("Cast", {"data"}, {"y"}).attr("to", 2); }, 13},
        {"Gemm",
         [](Model& m) {
             // transB is set as in a usual fully connected layer, which leaves alpha = 2 as the
             // departure from the ONNX default of 1.
             m.initializer("B", {4, 4}, std::vector<float>(16, 1.0f));
             m.node("Gemm", {"data", "B"}, {"y"}).attr("transB", 1).attr("alpha", 2.0f);
         },
         13},
        {"Gemm",
         [](Model& m) {
             // Without attributes, transB takes its ONNX default of 0.
             m.initializer("B", {4, 4}, std::vector<float>(16, 1.0f));
             m.node("Gemm", {"data", "B"}, {"y"});
         },
         13},
        {"Split",
         [](Model& m) {
             // The sizes 1 + 2 add up to the three channels, so the split itself is consistent but
             // its parts are unequal.
             m.initializerInts("sizes", {2}, {1, 2});
             m.node("Split", {"data", "sizes"}, {"y", "z"}).attr("axis", 1);
         },
         13},
        {"Reshape",
         [](Model& m) {
             // A leading 1 would fold the batch into the second dimension, turning [N, 3, 4, 4]
             // into [1, 48N]. The accepted Reshape puts -1 in the batch place instead.
             m.initializerInts("shape", {2}, {1, -1});
             m.node("Reshape", {"data", "shape"}, {"y"});
         },
         13},
        {"Reshape",
         [](Model& m) {
             // With allowzero = 1 a 0 means a size of zero, where by default it would copy N from
             // the input.
             m.initializerInts("shape", {2}, {0, -1});
             m.node("Reshape", {"data", "shape"}, {"y"}).attr("allowzero", 1);
         },
         13},
        {"ReduceSum", [](Model& m) { m.node("ReduceSum", {"data"}, {"y"}); }, 13},
        {"Clip", [](Model& m) { m.node("Clip", {"data"}, {"y"}); }, 13},
        {"QuantizeLinear", [](Model& m) { m.node("QuantizeLinear", {"data"}, {"y"}); }, 13},
        {"Conv",
         [](Model& m) {
             // The weights are a graph input rather than an initializer, so their values are
             // unknown when the plan is checked.
             m.input("w", onnx_writer::kFloat, {3, 3, 1, 1});
             m.node("Conv", {"data", "w"}, {"y"});
         },
         13},
        {"Resize",
         [](Model& m) {
             m.initializer("scales", {4}, {1, 1, 2, 2});
             m.node("Resize", {"data", "", "scales"}, {"y"}).attr("mode", "cubic");
         },
         13},
        {"Resize",
         [](Model& m) {
             m.initializer("scales", {4}, {1, 1, 2, 2});
             m.node("Resize", {"data", "", "scales"}, {"y"})
                 .attr("mode", "linear")
                 .attr("coordinate_transformation_mode", "align_corners");
         },
         13},
        {"Resize",
         [](Model& m) {
             // No transformation mode is given, so the ONNX default half_pixel applies. The
             // accepted Resize names that mode but has all scales at 1, while this one doubles
             // height and width.
             m.initializer("scales", {4}, {1, 1, 2, 2});
             m.node("Resize", {"data", "", "scales"}, {"y"}).attr("mode", "linear");
         },
         13},
        {"Gather",
         [](Model& m) {
             m.initializerInts("idx", {2}, {0, 1});
             m.node("Gather", {"data", "idx"}, {"y"}).attr("axis", 1);
         },
         13},
        {"Slice",
         [](Model& m) {
             // This cuts two axes at once, 1 and 3; the accepted Slice cuts one.
             m.initializerInts("st", {2}, {0, 0});
             m.initializerInts("en", {2}, {2, 2});
             m.initializerInts("ax", {2}, {1, 3});
             m.node("Slice", {"data", "st", "en", "ax"}, {"y"});
         },
         13},
        {"Add",
         [](Model& m) {
             // Both operands arrive at run time, unlike the accepted Mul, whose second operand is
             // a constant.
             m.input("other", onnx_writer::kFloat, {"N", 3, 4, 4});
             m.node("Add", {"data", "other"}, {"y"});
         },
         13},
        {"Relu", [](Model& m) { m.node("Relu", {"data"}, {"y"}).domain("com.example"); }, 13},
        {"operator set", [](Model& m) { m.node("Relu", {"data"}, {"y"}); }, 11},
        {"operator set", [](Model& m) { m.node("Relu", {"data"}, {"y"}); }, 18},
        {"HardSwish", [](Model& m) { m.node("HardSwish", {"data"}, {"y"}); }, 13},
        {"If", [](Model& m) { m.node("If", {"data"}, {"y"}); }, 13},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const Model m = singleNodeModel(c.build, c.opset);
        // The same model is judged from memory and then from a file, and both routes must refuse
        // it.
        EXPECT_EQ(check(m), Status::InvalidPlan) << c.what;
        // Created anew for each case and after the direct check, so the message found below
        // belongs to this open and not to an earlier refusal.
        korvane_test::RuntimeLogCapture log;
        nurlo::PlanLibrary library;
        EXPECT_EQ(library.open(korvane_test::writeModel(dir, "refused.plan", m)),
                  Status::InvalidPlan)
            << c.what;
        EXPECT_TRUE(log.contains(nurlo::logging::Severity::Error, c.what)) << c.what;
    }
}

TEST(NurloPlanChecker, AcceptsTheAllowedForms) {
    // These forms all preserve [N, 3, 4, 4]: the scales are 1, and the slice takes [0, 4) of a
    // width of 4.
    const std::function<void(Model&)> cases[] = {
        [](Model& m) {
            m.initializerInts("shape", {4}, {-1, 3, 4, 4});
            m.node("Reshape", {"data", "shape"}, {"y"});
        },
        [](Model& m) {
            m.initializer("scales", {4}, {1, 1, 1, 1});
            m.node("Resize", {"data", "", "scales"}, {"y"})
                .attr("mode", "linear")
                .attr("coordinate_transformation_mode", "half_pixel");
        },
        [](Model& m) {
            m.initializerInts("st", {1}, {0});
            m.initializerInts("en", {1}, {4});
            m.initializerInts("ax", {1}, {3});
            m.node("Slice", {"data", "st", "en", "ax"}, {"y"});
        },
        [](Model& m) {
            // A constant may also come from a node's attribute instead of an initializer.
            m.node("Constant", {}, {"c"})
                .attr("value", onnx_writer::TensorValue::ofFloats({1}, {2.0f}));
            m.node("Mul", {"data", "c"}, {"y"});
        },
        [](Model& m) { m.node("HardSigmoid", {"data"}, {"y"}); },
    };
    for (const auto& build : cases) EXPECT_EQ(check(singleNodeModel(build)), Status::Success);
    // The same node is refused at set 13 in the table above, so the operator set alone decides.
    EXPECT_EQ(check(singleNodeModel([](Model& m) { m.node("HardSwish", {"data"}, {"y"}); }, 14)),
              Status::Success);
}

TEST(NurloPlanChecker, RefusesBadDeclarations) {
    struct Case {
        // Only a label for failures here; this test does not search the log for it.
        const char* what;
        // Builds the whole model, since singleNodeModel would supply the very declarations that
        // are under test.
        std::function<void(Model&)> build;
    };
    const Case cases[] = {
        {"1-D input",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N"});
             m.node("Relu", {"data"}, {"y"});
             m.output("y", onnx_writer::kFloat, {"N", 1});
         }},
        {"integer input",
         [](Model& m) {
             m.input("data", onnx_writer::kInt64, {"N", 3});
             m.node("Relu", {"data"}, {"y"});
             m.output("y", onnx_writer::kFloat, {"N", 3});
         }},
        {"no output",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N", 3});
         }},
        {"untyped output",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N", 3});
             m.node("Relu", {"data"}, {"y"});
             m.untypedOutput("y");
         }},
        {"output without shape",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N", 3});
             m.node("Relu", {"data"}, {"y"});
             m.output("y", onnx_writer::kFloat, {});
         }},
        {"initializer shorter than its dimensions",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N", 3, 4, 4});
             // The dimensions ask for 1 * 3 * 1 * 2 = 6 values and three are given.
             m.initializer("s", {1, 3, 1, 2}, {1, 2, 3});
             m.node("Mul", {"data", "s"}, {"y"});
             m.output("y", onnx_writer::kFloat, {"N", 3, 4, 4});
         }},
        {"constant longer than its dimensions",
         [](Model& m) {
             m.input("data", onnx_writer::kFloat, {"N", 3, 4, 4});
             // The opposite mismatch, inside a node attribute: one value is declared and two are
             // stored.
             m.node("Constant", {}, {"c"})
                 .attr("value", onnx_writer::TensorValue::ofFloats({1}, {1.0f, 2.0f}));
             m.node("Mul", {"data", "c"}, {"y"});
             m.output("y", onnx_writer::kFloat, {"N", 3, 4, 4});
         }},
        {"6-D input",
         [](Model& m) {
             // Six dimensions are one more than a TensorShape can hold.
             m.input("data", onnx_writer::kFloat, {1, 1, 1, 1, 1, 1});
             m.node("Relu", {"data"}, {"y"});
             m.output("y", onnx_writer::kFloat, {1, 1});
         }},
    };
    for (const auto& c : cases) {
        Model m;
        c.build(m);
        EXPECT_EQ(check(m), Status::InvalidPlan) << c.what;
    }
    // Operator set 13 is accepted elsewhere, so the second argument, 2, is what this model puts to
    // the test.
    Model oldIr(13, 2);
    oldIr.input("data", onnx_writer::kFloat, {"N", 3});
    oldIr.node("Relu", {"data"}, {"y"});
    oldIr.output("y", onnx_writer::kFloat, {"N", 3});
    EXPECT_EQ(check(oldIr), Status::InvalidPlan);
}

}  // namespace
