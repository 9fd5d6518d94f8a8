// Writes the sample plans of the data directory: the cascade face finder's
// three networks with their published layer structure, a small 68-point
// landmark network, a small 17-keypoint body network, the body finder and
// re-finder with their input and output layouts, and one plan per
// estimator and descriptor plan contract (the contract's input, a small
// convolutional stack, deeper for descriptor versions 44 and 56,
// and the contract's outputs, squashed into the ranges their decodes read),
// all with seeded random weights. They make every stage run with realistic
// sizes and timings; they find no real faces or bodies and judge nothing.
//
//   korvane_sample_plans OUTPUT_DIR
//
// Every plan is written once per device-class suffix that device resolution
// picks on an x86 processor ("cpu", and "cpu-avx2" for AVX and AVX2 classes).

#include <onnx_writer/OnnxWriter.h>
#include <sample_face/FaceLayout68.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Estimator/Frame/PlanContracts.h"

namespace {

// Deterministic uniform values in [-scale, scale).
class Weights {
public:
    explicit Weights(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}

    std::vector<float> uniform(std::size_t count, float scale) {
        std::vector<float> v(count);
        for (float& x : v) {
            state_ = state_ * 1664525u + 1013904223u;
            x = (static_cast<float>(state_ >> 8) / static_cast<float>(1u << 23) - 1.f) * scale;
        }
        return v;
    }

private:
    uint32_t state_;
};

// Builds one network layer by layer; each layer's output feeds the next.
// The box-regression and landmark heads get small weights, so refined boxes
// stay close to their proposals and the five points keep a face-like layout
// (x fractions of the box, then y fractions); the rest stays random.
constexpr float kRegressionGain = 0.01f;
const std::vector<float> kFaceLayout = {0.31f, 0.69f, 0.5f,  0.35f, 0.65f,
                                        0.38f, 0.38f, 0.56f, 0.76f, 0.76f};

// The sample 68-point face layout as the biases of the landmark network's
// last layer before its sigmoid (68 x, then 68 y).
std::vector<float> faceLayout68Logits() {
    std::vector<float> logits;
    for (float f : sample_face::faceLayout68()) logits.push_back(std::log(f / (1.f - f)));
    return logits;
}

class Builder {
public:
    Builder(onnx_writer::Model& model, uint32_t seed, std::string input)
        : m_(model), w_(seed), current_(std::move(input)) {}

    const std::string& current() const { return current_; }
    void from(const std::string& name) { current_ = name; }

    // Convolution with He-scaled weights (times `gain`), optional stride, no
    // padding; random biases unless `bias` is given.
    Builder& conv(int in, int out, int kernel, int stride = 1, const std::string& name = "",
                  float gain = 1.f, const std::vector<float>& bias = {}) {
        const std::string n = name.empty() ? next("conv") : name;
        const std::size_t fanIn = static_cast<std::size_t>(in) * kernel * kernel;
        m_.initializer(n + "_w", {out, in, kernel, kernel},
                       w_.uniform(fanIn * out, gain * std::sqrt(6.f / static_cast<float>(fanIn))));
        m_.initializer(n + "_b", {out}, bias.empty() ? w_.uniform(out, 0.1f) : bias);
        m_.node("Conv", {current_, n + "_w", n + "_b"}, {n})
            .attr("kernel_shape", {kernel, kernel})
            .attr("strides", {stride, stride});
        current_ = n;
        return *this;
    }
    // Per-channel PRelu; `spatial` for [N, C, H, W] inputs, else [N, C].
    Builder& prelu(int channels, bool spatial = true) {
        const std::string n = next("prelu");
        if (spatial) {
            m_.initializer(n + "_slope", {channels, 1, 1}, std::vector<float>(channels, 0.25f));
        } else {
            m_.initializer(n + "_slope", {channels}, std::vector<float>(channels, 0.25f));
        }
        m_.node("PRelu", {current_, n + "_slope"}, {n});
        current_ = n;
        return *this;
    }
    Builder& maxPool(int kernel, int stride) {
        const std::string n = next("pool");
        m_.node("MaxPool", {current_}, {n})
            .attr("kernel_shape", {kernel, kernel})
            .attr("strides", {stride, stride})
            .attr("ceil_mode", 1);
        current_ = n;
        return *this;
    }
    Builder& flatten() {
        const std::string n = next("flat");
        m_.node("Flatten", {current_}, {n}).attr("axis", 1);
        current_ = n;
        return *this;
    }
    Builder& globalAveragePool() {
        const std::string n = next("gap");
        m_.node("GlobalAveragePool", {current_}, {n});
        current_ = n;
        return *this;
    }
    // Fully connected layer (Gemm with a transposed constant weight), weights
    // times `gain`; random biases unless `bias` is given.
    Builder& dense(int in, int out, const std::string& name = "", float gain = 1.f,
                   const std::vector<float>& bias = {}) {
        const std::string n = name.empty() ? next("fc") : name;
        m_.initializer(n + "_w", {out, in},
                       w_.uniform(static_cast<std::size_t>(in) * out,
                                  gain * std::sqrt(6.f / static_cast<float>(in))));
        m_.initializer(n + "_b", {out}, bias.empty() ? w_.uniform(out, 0.1f) : bias);
        m_.node("Gemm", {current_, n + "_w", n + "_b"}, {n}).attr("transB", 1);
        current_ = n;
        return *this;
    }
    Builder& softmax(const std::string& name) {
        m_.node("Softmax", {current_}, {name}).attr("axis", 1);
        current_ = name;
        return *this;
    }
    Builder& sigmoid(const std::string& name) {
        m_.node("Sigmoid", {current_}, {name});
        current_ = name;
        return *this;
    }

private:
    std::string next(const char* kind) { return kind + std::to_string(++count_); }

    onnx_writer::Model& m_;
    Weights w_;
    std::string current_;
    int count_ = 0;
};

// Proposal network over a whole pyramid level: 12 x 12 windows at stride 2.
onnx_writer::Model firstNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {1, 3, "H", "W"});
    Builder b(m, 1, "data");
    b.conv(3, 10, 3).prelu(10).maxPool(2, 2).conv(10, 16, 3).prelu(16).conv(16, 32, 3).prelu(32);
    const std::string features = b.current();
    b.conv(32, 2, 1).softmax("prob1");
    b.from(features);
    b.conv(32, 4, 1, 1, "conv4-2", kRegressionGain, std::vector<float>(4, 0.f));
    m.output("prob1", onnx_writer::kFloat, {1, 2, "H1", "W1"});
    m.output("conv4-2", onnx_writer::kFloat, {1, 4, "H1", "W1"});
    return m;
}

// Refinement network over 24 x 24 crops.
onnx_writer::Model secondNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, 24, 24});
    m.metadata("shape:data", "1x3x24x24");
    Builder b(m, 2, "data");
    b.conv(3, 28, 3).prelu(28).maxPool(3, 2).conv(28, 48, 3).prelu(48).maxPool(3, 2);
    b.conv(48, 64, 2).prelu(64).flatten().dense(576, 128).prelu(128, false);
    const std::string features = b.current();
    b.dense(128, 2).softmax("prob1");
    b.from(features);
    b.dense(128, 4, "conv5-2", kRegressionGain, std::vector<float>(4, 0.f));
    m.output("prob1", onnx_writer::kFloat, {"N", 2});
    m.output("conv5-2", onnx_writer::kFloat, {"N", 4});
    return m;
}

// Output network over 48 x 48 crops: scores, offsets and five landmarks.
onnx_writer::Model thirdNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, 48, 48});
    m.metadata("shape:data", "1x3x48x48");
    Builder b(m, 3, "data");
    b.conv(3, 32, 3).prelu(32).maxPool(3, 2).conv(32, 64, 3).prelu(64).maxPool(3, 2);
    b.conv(64, 64, 3).prelu(64).maxPool(2, 2).conv(64, 128, 2).prelu(128);
    b.flatten().dense(1152, 256).prelu(256, false);
    const std::string features = b.current();
    b.dense(256, 2).softmax("prob1");
    b.from(features);
    b.dense(256, 4, "conv6-2", kRegressionGain, std::vector<float>(4, 0.f));
    b.from(features);
    b.dense(256, 10, "conv6-3", kRegressionGain, kFaceLayout);
    m.output("prob1", onnx_writer::kFloat, {"N", 2});
    m.output("conv6-2", onnx_writer::kFloat, {"N", 4});
    m.output("conv6-3", onnx_writer::kFloat, {"N", 10});
    return m;
}

// 68 points as fractions of a square crop of any side (96 and 160 in use):
// 68 x fractions, then 68 y fractions.
onnx_writer::Model landmarkNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"N", 3, "S", "S"});
    m.metadata("shape:data", "1x3x160x160");
    Builder b(m, 4, "data");
    b.conv(3, 16, 3, 2).prelu(16).conv(16, 32, 3, 2).prelu(32).conv(32, 64, 3, 2).prelu(64);
    b.conv(64, 64, 3, 2)
        .prelu(64)
        .globalAveragePool()
        .flatten()
        .dense(64, 136, "", kRegressionGain, faceLayout68Logits())
        .sigmoid("points");
    m.output("points", onnx_writer::kFloat, {"N", 136});
    return m;
}

// 17 body heat maps of 48 x 32 cells over 128 x 192 crops (one cell per 4 x 4
// pixels), squashed into (0, 1).
onnx_writer::Model humanKeypointNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"M", 3, 192, 128});
    m.metadata("shape:data", "1x3x192x128");
    Builder b(m, 5, "data");
    b.conv(3, 16, 4, 4).prelu(16).conv(16, 32, 1).prelu(32).conv(32, 17, 1).sigmoid("heatmaps");
    m.output("heatmaps", onnx_writer::kFloat, {"M", 17, 48, 32});
    return m;
}

// The body finder over a whole region crop, fully convolutional: input
// (B, 3, H, W) of raw 0..255 values; five score maps (B, 1, H / s, W / s) for
// s = 8, 16, 32, 64, 128, then the five box maps (B, 4, H / s, W / s). The
// score heads are squashed into (0, 1) and biased so that only the coarse
// levels pass the default score threshold on a typical picture, in a few
// overlapping groups; the box heads are damped around log(0.35), so a box
// spans about 0.7 anchors across.
onnx_writer::Model humanDetectorNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"B", 3, "H", "W"});
    m.metadata("shape:data", "1x3x384x640");
    Builder b(m, 6, "data");
    // Raw pixel values: the first layer's gain keeps its outputs in range.
    b.conv(3, 8, 8, 8, "", 1.f / 255.f).prelu(8);
    const float scoreBias[5] = {-8.f, -6.f, -4.f, -2.f, -1.5f};
    std::vector<std::string> scores, boxes;
    for (int level = 0; level < 5; ++level) {
        const std::string l = std::to_string(level);
        if (level > 0) {
            // Halved with rounding up (padded at the far edges), so that even
            // the smallest region keeps a cell at every level.
            m.node("MaxPool", {b.current()}, {"halve" + l})
                .attr("kernel_shape", {2, 2})
                .attr("strides", {2, 2})
                .attr("pads", {0, 0, 1, 1});
            b.from("halve" + l);
            b.conv(8, 8, 1).prelu(8);
        }
        const std::string features = b.current();
        b.conv(8, 1, 1, 1, "score_logit" + l, 4.f, {scoreBias[level]}).sigmoid("score" + l);
        scores.push_back("score" + l);
        b.from(features);
        b.conv(8, 4, 1, 1, "box" + l, kRegressionGain, std::vector<float>(4, std::log(0.35f)));
        boxes.push_back("box" + l);
        b.from(features);
    }
    // All score maps first, then all box maps.
    for (int planes : {1, 4}) {
        for (int level = 0; level < 5; ++level) {
            const std::string l = std::to_string(level);
            m.output(planes == 1 ? scores[level] : boxes[level], onnx_writer::kFloat,
                     {"B", planes, "H" + l, "W" + l});
        }
    }
    return m;
}

// The body re-finder over square 110 x 110 crops around known boxes: two
// levels (strides 8 and 16) of six planes each: two score logits, the centre
// offsets and the size terms, the last four damped around 0.
onnx_writer::Model humanRedetectNetwork() {
    onnx_writer::Model m;
    m.input("data", onnx_writer::kFloat, {"K", 3, 110, 110});
    m.metadata("shape:data", "1x3x110x110");
    Builder b(m, 7, "data");
    b.conv(3, 8, 8, 8, "", 1.f / 255.f).prelu(8);
    const std::string level0 = b.current();
    b.conv(8, 6, 1, 1, "redetect0", kRegressionGain, {1.f, 1.f, 0.f, 0.f, 0.f, 0.f});
    b.from(level0);
    b.conv(8, 8, 2, 2)
        .prelu(8)
        .conv(8, 6, 1, 1, "redetect1", kRegressionGain, {1.f, 1.f, 0.f, 0.f, 0.f, 0.f});
    m.output("redetect0", onnx_writer::kFloat, {"K", 6, 13, 13});
    m.output("redetect1", onnx_writer::kFloat, {"K", 6, 6, 6});
    return m;
}

// An estimator plan of `contract`: input scaled to about [0, 1] (a second
// input joined to it plane-wise), then either four strided 3x3 convolutions
// with PRelu (`deep`: six convolutions up to 256 channels, about 0.1 GMAC at
// 112x112, the cost of a small real network), global pooling and per output
// a dense layer, or, for plans of maps, one strided convolution down to the
// map side and per output a 1x1 convolution; each output's sigmoid is mapped
// onto its [low, high].
onnx_writer::Model estimatorNetwork(const tolm_plans::PlanContract& contract, uint32_t seed,
                                    bool deep = false) {
    onnx_writer::Model m;
    int channels = contract.channels;
    const auto shapeText = [&](int planes) {
        return "1x" + std::to_string(planes) + "x" + std::to_string(contract.height) + "x" +
               std::to_string(contract.width);
    };
    m.input(contract.input, onnx_writer::kFloat, {"N", channels, contract.height, contract.width});
    m.metadata(std::string("shape:") + contract.input, shapeText(channels));
    std::string joined = contract.input;
    if (contract.secondInput) {
        const int second = contract.secondChannels;
        m.input(contract.secondInput, onnx_writer::kFloat,
                {"N", second, contract.height, contract.width});
        m.metadata(std::string("shape:") + contract.secondInput, shapeText(second));
        m.node("Concat", {contract.input, contract.secondInput}, {"joined"}).attr("axis", 1);
        joined = "joined";
        channels += second;
    }
    m.initializer("input_scale", {1}, {1.f / contract.inputRange});
    m.node("Mul", {joined, "input_scale"}, {"scaled"});
    Builder b(m, seed, "scaled");
    const bool maps = contract.mapSide > 0;
    int featureWidth = 64;
    if (maps) {
        const int stride = contract.height / contract.mapSide;
        b.conv(channels, 16, stride, stride).prelu(16);
    } else if (deep) {
        b.conv(channels, 32, 3, 2).prelu(32).conv(32, 64, 3, 2).prelu(64).conv(64, 64, 3).prelu(64);
        b.conv(64, 128, 3, 2).prelu(128).conv(128, 128, 3).prelu(128).conv(128, 256, 3, 2);
        b.prelu(256).globalAveragePool().flatten();
        featureWidth = 256;
    } else {
        b.conv(channels, 16, 3, 2).prelu(16).conv(16, 32, 3, 2).prelu(32).conv(32, 64, 3, 2).prelu(
            64);
        b.conv(64, 64, 3, 2).prelu(64).globalAveragePool().flatten();
    }
    const std::string features = b.current();
    for (uint32_t k = 0; k < contract.outputCount; ++k) {
        const tolm_plans::OutputContract& out = contract.outputs[k];
        const std::string name = out.name;
        const int values = static_cast<int>(out.valuesPerItem);
        b.from(features);
        if (maps)
            b.conv(16, values, 1, 1, name + "_fc").sigmoid(name + "_unit");
        else
            b.dense(featureWidth, values, name + "_fc").sigmoid(name + "_unit");
        m.initializer(name + "_span", {1}, {out.high - out.low});
        m.initializer(name + "_low", {1}, {out.low});
        m.node("Mul", {name + "_unit", name + "_span"}, {name + "_scaled"});
        m.node("Add", {name + "_scaled", name + "_low"}, {name});
        if (maps)
            m.output(name, onnx_writer::kFloat, {"N", values, contract.mapSide, contract.mapSide});
        else
            m.output(name, onnx_writer::kFloat, {"N", values});
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const struct {
        const char* name;
        onnx_writer::Model model;
    } plans[] = {
        {"FaceDet_v2_first", firstNetwork()},           {"FaceDet_v2_second", secondNetwork()},
        {"FaceDet_v2_third", thirdNetwork()},           {"slnet_v3", landmarkNetwork()},
        {"human_keypoints_v2", humanKeypointNetwork()}, {"human_v4", humanDetectorNetwork()},
        {"human_redetect", humanRedetectNetwork()},
    };
    auto save = [&](const std::string& name, const onnx_writer::Model& model) {
        for (const char* suffix : {"cpu", "cpu-avx2"}) {
            const std::string path = dir + "/" + name + "_" + suffix + ".plan";
            if (!model.save(path)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return false;
            }
        }
        return true;
    };
    for (const auto& plan : plans)
        if (!save(plan.name, plan.model)) return 1;
    uint32_t seed = 100;
    // The networks of the default descriptor version (44) and of the
    // default of batch-capable versions (56) have a realistic cost.
    auto deep = [](const tolm_plans::PlanContract* contract) {
        return contract == &tolm_plans::kDescriptor44Plan ||
               contract == &tolm_plans::kDescriptor44MobilePlan ||
               contract == &tolm_plans::kDescriptor56Plan ||
               contract == &tolm_plans::kDescriptor56MobilePlan;
    };
    for (const tolm_plans::PlanContract* contract : tolm_plans::kPlanContracts)
        if (!save(contract->name, estimatorNetwork(*contract, ++seed, deep(contract)))) return 1;
    return 0;
}
