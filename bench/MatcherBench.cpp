// One-to-many brute force through IDescriptorMatcher::match(reference, batch,
// results) on one thread: 512-byte descriptors (sample version 46) in a batch
// of eight times the last-level cache, for each kernel (the scalar code, SSE2
// as the default "cpu" class chooses, AVX2 as "avx2" and "auto" choose where
// the processor has it), L1 and L2, similarity on and off. The baseline,
// measured in the same run, is a plain streaming read of the same block (a
// vectorised sum of 64-bit words): one core's memory bandwidth, measured
// right before each matcher. Prints at the end each matcher's share of that
// bandwidth (goal: AVX2 at least 0.7, SSE2 at least 0.5), both bytes/s and the
// matcher's descriptors/s.
//
//   bench_matcher --benchmark_min_time=0.5

#include <benchmark/benchmark.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IKorvane.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Descriptor/CNNDescriptorBatch.h"
#include "Descriptor/CNNDescriptorMatcher.h"
#include "Kernels.h"
#include "RatioReporter.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kVersion = 46;
constexpr uint32_t kLength = 512;

// The size of the highest cache level of processor 0 as the kernel describes
// it (sysconf's figure can be the sum over a whole package); 32 MiB when
// there is no description.
size_t lastLevelCache() {
    size_t best = 0;
    int bestLevel = 0;
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
        std::ifstream levelFile(dir + "/level"), sizeFile(dir + "/size");
        int level = 0;
        size_t size = 0;
        char unit = 0;
        if (!(levelFile >> level) || !(sizeFile >> size)) continue;
        if (sizeFile >> unit) size <<= unit == 'K' ? 10 : unit == 'M' ? 20 : 0;
        if (level > bestLevel) {
            bestLevel = level;
            best = size;
        }
    }
    return best > 0 ? best : size_t{32} << 20;
}

// The engine over the sample data directory, one reference descriptor and a
// batch of random descriptors filling eight times the last-level cache.
struct Fixture {
    tolm::IKorvanePtr engine;
    tolm::IDescriptorPtr reference;
    tolm::IDescriptorBatchPtr batch;
    const uint8_t* block = nullptr;
    uint32_t count = 0;
    bool ready = false;

    Fixture() {
        auto created = tolm::createKorvane(KORVANE_SAMPLE_DATA_DIR, nullptr, nullptr);
        if (created.getError() != tolm::TOLMError::Ok) return;
        engine = created.value;
        count = static_cast<uint32_t>(8 * lastLevelCache() / kLength);
        auto b = engine->createDescriptorBatch(static_cast<int32_t>(count), kVersion);
        auto d = engine->createDescriptor(kVersion);
        if (b.getError() != tolm::TOLMError::Ok || d.getError() != tolm::TOLMError::Ok) return;
        batch = b.value;
        reference = d.value;
        std::mt19937 random(7767517);
        std::vector<uint8_t> bytes(kLength);
        for (uint32_t i = 0; i <= count; ++i) {
            for (uint8_t& v : bytes) v = static_cast<uint8_t>(random() >> 24);
            reference->setDescriptor(bytes.data());
            if (i < count && batch->add(reference.get()) != tolm::IDescriptorBatch::Error::Ok)
                return;
        }
        block = static_cast<const tolm_internal::CNNDescriptorBatch&>(*batch).bytes();
        ready = true;
    }
    size_t bytes() const { return size_t{count} * kLength; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t sumWordsAvx2(const uint8_t* p, size_t n) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
        const __m256i* v = reinterpret_cast<const __m256i*>(p + i);
        acc0 = _mm256_add_epi64(acc0, _mm256_load_si256(v));
        acc1 = _mm256_add_epi64(acc1, _mm256_load_si256(v + 1));
        acc2 = _mm256_add_epi64(acc2, _mm256_load_si256(v + 2));
        acc3 = _mm256_add_epi64(acc3, _mm256_load_si256(v + 3));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(lanes),
        _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3)));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

__attribute__((target("sse2"))) uint64_t sumWordsSse2(const uint8_t* p, size_t n) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (size_t i = 0; i + 64 <= n; i += 64) {
        const __m128i* v = reinterpret_cast<const __m128i*>(p + i);
        acc0 = _mm_add_epi64(acc0, _mm_load_si128(v));
        acc1 = _mm_add_epi64(acc1, _mm_load_si128(v + 1));
        acc2 = _mm_add_epi64(acc2, _mm_load_si128(v + 2));
        acc3 = _mm_add_epi64(acc3, _mm_load_si128(v + 3));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                    _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3)));
    return lanes[0] + lanes[1];
}
#endif

// The widest read the processor offers; the block is 32-byte aligned and a
// multiple of 128 bytes long.
uint64_t sumWords(const uint8_t* p, size_t n) {
#if defined(__i386__) || defined(__x86_64__)
    using matcher::kernels::Level;
    const Level level = matcher::kernels::processorLevel();
    if (level == Level::Avx2) return sumWordsAvx2(p, n);
    if (level == Level::Sse2) return sumWordsSse2(p, n);
#endif
    uint64_t sum = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) sum += *reinterpret_cast<const uint64_t*>(p + i);
    return sum;
}

void BM_StreamingRead(benchmark::State& state) {
    const Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no sample batch");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(sumWords(f.block, f.bytes()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.count));
}

struct Variant {
    std::string name;
    tolm_internal::CpuClass cpuClass;
    matcher::DistanceType distance;
    bool similarity;
};

void BM_Match(benchmark::State& state, Variant v) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no sample batch");
        return;
    }
    auto created = tolm_internal::CNNDescriptorMatcher::create(
        KORVANE_SAMPLE_DATA_DIR, kVersion, v.distance, v.cpuClass, v.similarity, true);
    if (created.getError() != tolm::TOLMError::Ok) {
        state.SkipWithError("no matcher");
        return;
    }
    std::vector<tolm::MatchingResult> results(f.count);
    for (auto _ : state) {
        if (created.value->match(f.reference.get(), f.batch.get(), results) !=
            tolm::TOLMError::Ok) {
            state.SkipWithError("match failed");
            return;
        }
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.count));
}

std::vector<Variant> variants() {
    using matcher::kernels::Level;
    struct Kernel {
        const char* name;
        tolm_internal::CpuClass cpuClass;
        Level level;
    };
    const Kernel kernels[] = {{"Scalar", tolm_internal::CC_ARM, Level::Scalar},
                              {"SSE2", tolm_internal::CC_CPU, Level::Sse2},
                              {"AVX2", tolm_internal::CC_AVX2, Level::Avx2}};
    std::vector<Variant> out;
    for (const Kernel& k : kernels) {
        if (k.level > matcher::kernels::processorLevel()) continue;
        for (matcher::DistanceType d : {matcher::DistanceType::L1, matcher::DistanceType::L2})
            for (bool similarity : {true, false})
                out.push_back({std::string("Match") + k.name +
                                   (d == matcher::DistanceType::L1 ? "L1" : "L2") +
                                   (similarity ? "Similarity" : "DistanceOnly"),
                               k.cpuClass, d, similarity});
    }
    return out;
}

}  // namespace

// The baseline measured right before a matcher: the machine's load drifts
// between benchmarks, so each matcher is set against its own read.
std::string readBefore(const Variant& v) { return "StreamingReadBefore" + v.name; }

int main(int argc, char** argv) {
    const std::vector<Variant> all = variants();
    for (const Variant& v : all) {
        benchmark::RegisterBenchmark(readBefore(v).c_str(), BM_StreamingRead)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(v.name.c_str(), BM_Match, v)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    korvane_bench::RatioReporter reporter;
    if (!korvane_bench::runBenchmarks(argc, argv, reporter)) return 1;

    const Fixture& f = fixture();
    const auto perSecond = [&](const std::string& name, double units) {
        const auto it = reporter.times.find(name);
        // Adjusted real time is in the benchmark's unit (milliseconds).
        return it == reporter.times.end() || it->second <= 0 ? -1.0 : units / (it->second * 1e-3);
    };
    std::printf("\nBatch of %u descriptors of %u bytes (%.0f MiB), last-level cache %.0f MiB.\n",
                f.count, kLength, f.bytes() / 1048576.0, lastLevelCache() / 1048576.0);
    std::printf(
        "Share of the bandwidth of the streaming read just before (goal: AVX2 >= 0.7, SSE2 >= "
        "0.5):\n");
    std::printf("  %-28s %6s %11s %11s %16s\n", "matcher", "share", "read GB/s", "match GB/s",
                "M descriptors/s");
    for (const Variant& v : all) {
        const double ratio = reporter.ratio(v.name, readBefore(v));
        if (ratio <= 0) continue;
        std::printf("  %-28s %6.3f %11.2f %11.2f %16.1f\n", v.name.c_str(), 1.0 / ratio,
                    perSecond(readBefore(v), f.bytes()) / 1e9, perSecond(v.name, f.bytes()) / 1e9,
                    perSecond(v.name, f.count) / 1e6);
    }
    return 0;
}
