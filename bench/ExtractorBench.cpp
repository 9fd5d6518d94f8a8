// Batch extraction throughput of the descriptor extractor of model version 56
// (its sample plan has a realistic cost; one part; the default version 44
// refuses batches), in batches of 8 and 32 warps, at 1, 2, 4 and 8 runtime
// workers: one engine per count, made with "Runtime"/"numThreads" set to it,
// and as many caller threads, each extracting one batch per iteration. In
// the same run, raw pushes of the extractor's plan on ready input tensors of
// the same batch size, from as many caller threads. The figures are the
// speed-ups over one worker; the goal is an extractor speed-up of at least
// 90 % of the raw pushes' at every count.
//
//   bench_extractor --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <nurlo/BindContext.h>
#include <nurlo/Runtime.h>
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IKorvane.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Descriptor/CNNDescriptorExtractor.h"
#include "Image/ImageCv.h"
#include "RatioReporter.h"
#include "SDK/RuntimeHelpers.h"

namespace {

using tolm::TOLMError;

constexpr uint32_t kVersion = 56;
constexpr int kWorkers[] = {1, 2, 4, 8};
constexpr int kBatches[] = {8, 32};

// A smooth warp, the same in every run.
tolm::Image warp() {
    cv::Mat noise(250, 250, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 4.0);
    return tolm_internal::convert::fromCV::image(smooth, true, tolm::Format::R8G8B8);
}

// The engine of one worker count, its extractor and one batch per caller
// thread, and the extractor's plan for the raw pushes.
struct Setup {
    int workers = 0;
    std::string runtimeDir;
    tolm::IKorvanePtr engine;
    tolm::IDescriptorExtractorPtr extractor;
    std::vector<tolm::IDescriptorBatchPtr> batches;
    std::shared_ptr<nurlo::Plan> plan;
    nurlo::runtime::LaunchOptions launchOptions;

    ~Setup() {
        batches.clear();
        extractor = nullptr;
        engine = nullptr;  // the last runtime context ends the runtime
        if (!runtimeDir.empty()) std::system(("rm -rf '" + runtimeDir + "'").c_str());
    }
};

std::unique_ptr<Setup>& current() {
    static std::unique_ptr<Setup> setup;
    return setup;
}

// The setup of `workers`, made when the count changes: the runtime started
// with that many workers and one compute thread per run (so that the
// workers, not the compute library, carry the parallel work), then the
// engine from the sample settings with a runtime file of that count.
const Setup* setupFor(int workers) {
    std::unique_ptr<Setup>& setup = current();
    if (setup && setup->workers == workers) return setup->extractor ? setup.get() : nullptr;
    setup.reset();
    nurlo::runtime::term();
    nurlo::runtime::InitOptions options;
    options.numThreads = workers;
    options.mklThreads = 1;
    if (nurlo::runtime::init(options) != nurlo::Status::Success) return nullptr;

    auto made = std::make_unique<Setup>();
    made->workers = workers;
    char pattern[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return nullptr;
    made->runtimeDir = pattern;
    const std::string runtimePath = made->runtimeDir + "/runtime.conf";
    std::ofstream(runtimePath)
        << "<?xml version=\"1.0\"?>\n<settings>\n\t<section name=\"Runtime\">\n"
        << "\t\t<param name=\"cpuClass\" type=\"Value::String\" text=\"auto\" />\n"
        << "\t\t<param name=\"deviceClass\" type=\"Value::String\" text=\"cpu\" />\n"
        << "\t\t<param name=\"numThreads\" type=\"Value::Int1\" x=\"" << workers << "\" />\n"
        << "\t\t<param name=\"verboseLogging\" type=\"Value::Int1\" x=\"1\" />\n"
        << "\t</section>\n</settings>\n";
    auto engine = tolm::createKorvane(KORVANE_SAMPLE_DATA_DIR, nullptr, runtimePath.c_str());
    if (engine.isError()) return nullptr;
    made->engine = engine.value;
    auto extractor = made->engine->createExtractor(kVersion, nullptr);
    if (extractor.isError()) return nullptr;
    made->extractor = extractor.value;
    for (int i = 0; i < workers; ++i) {
        auto batch = made->engine->createDescriptorBatch(32, made->extractor->getModelVersion());
        if (batch.isError()) return nullptr;
        made->batches.push_back(batch.value);
    }
    // The plan the extractor loaded: the version's mobile network under the
    // sample settings.
    const auto* own =
        static_cast<const tolm_internal::CNNDescriptorExtractor*>(made->extractor.get());
    const std::string planName =
        "cnn" + std::to_string(made->extractor->getModelVersion()) + "m_descriptor";
    made->plan =
        tolm_internal::loadNetwork(KORVANE_SAMPLE_DATA_DIR, planName, own->deviceClass()).plan;
    made->launchOptions = own->launchOptions();
    if (!made->plan) return nullptr;
    setup = std::move(made);
    return setup.get();
}

// Runs `work(thread)` on `threads` caller threads at once and waits.
void onThreads(int threads, const std::function<void(int)>& work) {
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) callers.emplace_back(work, t);
    for (std::thread& caller : callers) caller.join();
}

void extract(benchmark::State& state, int workers, int batchSize) {
    const Setup* setup = setupFor(workers);
    if (!setup) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    const std::vector<tolm::Image> warps(batchSize, warp());
    std::vector<std::vector<float>> scores(workers, std::vector<float>(batchSize));
    bool failed = false;
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        onThreads(workers, [&](int t) {
            const auto done = setup->extractor->extractFromWarpedImageBatch(
                tolm::Span<const tolm::Image>(warps.data(), static_cast<uint32_t>(batchSize)),
                setup->batches[t].get(),
                tolm::Span<float>(scores[t].data(), static_cast<uint32_t>(batchSize)));
            if (done.isError()) failed = true;
        });
    }
    wait.stop();
    if (failed) state.SkipWithError("extraction failed");
    state.SetItemsProcessed(state.iterations() * workers * batchSize);
}

void rawPushes(benchmark::State& state, int workers, int batchSize) {
    const Setup* setup = setupFor(workers);
    if (!setup) {
        state.SkipWithError("sample plans or runtime missing");
        return;
    }
    // Ready inputs of the plan's size, one per caller thread.
    std::vector<nurlo::Tensor> inputs;
    cv::RNG rng(11);
    for (int t = 0; t < workers; ++t) {
        nurlo::Tensor tensor(nurlo::DataType::Float32, nurlo::TensorShape{batchSize, 3, 112, 112});
        cv::Mat values(1, static_cast<int>(tensor.elementCount()), CV_32F, tensor.bufMut(0));
        rng.fill(values, cv::RNG::UNIFORM, -1.0f, 1.0f);
        inputs.push_back(tensor);
    }
    bool failed = false;
    korvane_bench::CoreWait wait(state);
    for (auto _ : state) {
        onThreads(workers, [&](int t) {
            try {
                benchmark::DoNotOptimize(
                    nurlo::runtime::push(setup->plan, nurlo::BindContext{{"data", inputs[t]}},
                                         setup->launchOptions)
                        .get());
            } catch (...) {
                failed = true;
            }
        });
    }
    wait.stop();
    if (failed) state.SkipWithError("push failed");
    state.SetItemsProcessed(state.iterations() * workers * batchSize);
}

std::string name(const char* kind, int batchSize, int workers) {
    return std::string(kind) + "_batch" + std::to_string(batchSize) + "_workers" +
           std::to_string(workers);
}

}  // namespace

int main(int argc, char** argv) {
    // Worker-count major, so that each engine is made once.
    for (int workers : kWorkers) {
        for (int batchSize : kBatches) {
            benchmark::RegisterBenchmark(
                name("RawPush", batchSize, workers).c_str(),
                [=](benchmark::State& s) { rawPushes(s, workers, batchSize); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(
                name("Extractor", batchSize, workers).c_str(),
                [=](benchmark::State& s) { extract(s, workers, batchSize); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    korvane_bench::RatioReporter reporter;
    const bool ran = korvane_bench::runBenchmarks(argc, argv, reporter);
    current().reset();
    if (!ran) return 1;
    std::printf(
        "\nSpeed-up of the throughput over one worker, as many caller threads as workers\n"
        "(goal: the extractor's at least 90 %% of the raw pushes'):\n");
    for (int batchSize : kBatches) {
        for (int workers : kWorkers) {
            // W batches per iteration at W workers: the throughput ratio is
            // W times the time ratio.
            const double extractor =
                workers * reporter.ratio(name("Extractor", batchSize, 1),
                                         name("Extractor", batchSize, workers));
            const double raw = workers * reporter.ratio(name("RawPush", batchSize, 1),
                                                        name("RawPush", batchSize, workers));
            if (extractor <= 0 || raw <= 0) continue;
            std::printf(
                "  batch %2d, %d worker(s): extractor %.2fx, raw pushes %.2fx: %.0f %%  (%s)\n",
                batchSize, workers, extractor, raw, 100.0 * extractor / raw,
                reporter
                    .coreWaitNote({name("Extractor", batchSize, workers),
                                   name("RawPush", batchSize, workers)})
                    .c_str());
        }
    }
    return 0;
}
