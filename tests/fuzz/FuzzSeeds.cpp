// korvane_fuzz_seeds OUTPUT_DIR: writes small valid inputs of every harness
// into OUTPUT_DIR/<harness>/, made by the SDK's own writers, so that each
// fuzzer starts from inputs that reach past the first checks.

#include <tolm/IDescriptorBatch.h>
#include <tolm/ISettingsProvider.h>
#include <tolm/Image.h>
#include <tolm/Log.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Image/ImageCv.h"
#include "OpticalFlow/OpticalFlow.h"
#include "fuzz/DescriptorHarness.h"
#include "support/MemoryArchive.h"
#include "support/NetFixtures.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::MemoryArchive;

// The output directory. main sets it before it calls any writer; seeds and scratch files are
// placed under it.
fs::path g_root;

// Turns a failed step into an exception that main reports. `what` completes the phrase "cannot
// ...", for example "cannot save settings".
void require(bool done, const char* what) {
    if (!done) throw std::runtime_error(std::string("cannot ") + what);
}

// Creates the harness directory when first needed. An existing file of the same name is replaced,
// so running the tool again into the same directory refreshes the seeds.
void writeSeed(const std::string& harness, const std::string& name, const std::string& bytes) {
    const fs::path dir = g_root / harness;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    require(static_cast<bool>(out), "write a seed file");
}

void writeSeed(const std::string& harness, const std::string& name,
               const std::vector<uint8_t>& bytes) {
    writeSeed(harness, name, std::string(bytes.begin(), bytes.end()));
}

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string and no error, so the callers that use a scratch file check its save first.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A host image whose bytes count up.
tolm::Image patterned(int width, int height, tolm::Format format) {
    tolm::Image image(width, height, format);
    auto* p = static_cast<uint8_t*>(image.getData());
    // The cast keeps the low eight bits: byte 0 is 11, byte 1 is 48, and byte 7 is 270 - 256 = 14.
    // As 37 is odd, all 256 values occur before the pattern repeats.
    for (int i = 0; i < image.getDataSize(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
    return image;
}

void settingsSeeds() {
    // The provider saves to a path, so the text goes through a scratch file. It lies beside the
    // harness directories, not inside one, and so is not taken for a seed.
    const fs::path scratch = g_root / "settings.tmp";
    auto provider = tolm::createSettingsProvider(KORVANE_SAMPLE_DATA_DIR "/runtime.conf").value;
    require(static_cast<bool>(provider), "read runtime.conf");
    using Value = tolm::ISettingsProvider::Value;
    // These add integers with a negative and the largest 32-bit one, floats with small and large
    // exponents, and text with quotes, angle brackets and an ampersand, so the seed shows how the
    // writer forms each of them.
    provider->setValue("types", "int4", Value(1, -2, 3, 0x7fffffff));
    provider->setValue("types", "float3", Value(0.5f, -1e-3f, 3.25e7f));
    provider->setValue("types", "text", Value("a <quoted> & \"text\""));
    require(provider->save(scratch.c_str()), "save settings");
    writeSeed("SettingsFuzz", "every-type.conf", fileBytes(scratch));
    fs::remove(scratch);
}

// Puts the option byte in front of a record, as both descriptor harnesses expect: bit 0 holds the
// record flags, and the batch harness also reads its capacity from bits 1 to 3.
std::vector<uint8_t> flagged(uint8_t first, const std::vector<uint8_t>& record) {
    std::vector<uint8_t> out{first};
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

void descriptorSeeds() {
    auto& factory = korvane_fuzz::descriptorFactory();
    // The harness loads into a descriptor of kVersion, so the second version supplies a record
    // whose version differs from the target's.
    for (uint32_t version : {korvane_fuzz::kVersion, 44u}) {
        tolm::IDescriptorPtr d = factory.createDescriptor(version, nullptr).value;
        std::vector<uint8_t> bytes(d->getDescriptorLength());
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        d->setDescriptor(bytes.data());
        for (uint32_t flags : {0u, tolm::ISerializableObject::NoSignature}) {
            MemoryArchive record;
            require(d->save(&record, flags).isOk(), "save a descriptor");
            writeSeed("DescriptorFuzz", "v" + std::to_string(version) + "-flags" +
                                            std::to_string(flags),
                      flagged(static_cast<uint8_t>(flags), record.bytes()));
            // The batch harness also passes its record to loadAndAdd, which accepts a single
            // descriptor but always reads a signature, so only the signed record is useful. The
            // byte 3 << 1 = 6 gives flags 0 and capacity 1 + 3 = 4, which leaves room beside the
            // one descriptor already in the batch.
            if (flags == 0 && version == korvane_fuzz::kVersion)
                writeSeed("DescriptorBatchFuzz", "descriptor-record",
                          flagged(3 << 1, record.bytes()));
        }
    }
    tolm::IDescriptorBatchPtr batch = factory.createDescriptorBatch(4, korvane_fuzz::kVersion).value;
    for (int i = 0; i < 2; ++i) {
        tolm::IDescriptorPtr d = factory.createDescriptor(korvane_fuzz::kVersion, nullptr).value;
        // The two descriptors are filled with 1 and 2, so a swapped or repeated one would show in
        // the bytes.
        std::vector<uint8_t> bytes(d->getDescriptorLength(), static_cast<uint8_t>(i + 1));
        d->setDescriptor(bytes.data());
        require(batch->add(d.get()).isOk(), "fill a batch");
    }
    for (uint32_t flags : {0u, tolm::ISerializableObject::NoSignature}) {
        MemoryArchive record;
        require(batch->save(&record, flags).isOk(), "save a batch");
        // With NoSignature the first byte is 6 | 1 = 7: bit 0 set and still capacity 4. The two
        // descriptors of this batch therefore fit both when loaded and when added to the one
        // already there.
        writeSeed("DescriptorBatchFuzz", "batch2of4-flags" + std::to_string(flags),
                  flagged(static_cast<uint8_t>((3 << 1) | flags), record.bytes()));
    }
}

void imageSeeds() {
    const struct {
        tolm::Image::Type type;
        const char* name;
    } types[] = {{tolm::Image::BMP, "bmp"},
                 {tolm::Image::JPG, "jpg"},
                 {tolm::Image::PNG, "png"},
                 {tolm::Image::PPM, "ppm"},
                 {tolm::Image::TIFF, "tiff"}};
    const struct {
        tolm::Format format;
        const char* name;
    } formats[] = {{tolm::Format::R8, "r8"},
                   {tolm::Format::R16, "r16"},
                   {tolm::Format::R8G8B8, "rgb"},
                   {tolm::Format::R8G8B8X8, "rgbx"}};
    // Not every codec takes every format; the refusals need no log lines.
    tolm::log::setPrintFunction(nullptr);
    for (const auto& format : formats) {
        // At a width of 7, rows do not end on a multiple of four bytes: a BMP row of 8-bit grey
        // takes 7 bytes and is padded to 8.
        const tolm::Image image = patterned(7, 5, format.format);
        for (const auto& type : types) {
            MemoryArchive encoded;
            // A refused pair of codec and format is skipped, not treated as an error, so there may
            // be fewer than the 20 possible files.
            if (image.saveToMemory(type.type, &encoded).isOk())
                writeSeed("ImageFuzz", std::string(format.name) + "." + type.name,
                          encoded.bytes());
        }
    }
    // Logging comes back once the expected refusals are over, so that later writers can report
    // their problems.
    tolm::log::restorePrintFunction();
}

void planSeeds() {
    writeSeed("PlanFuzz", "tiny-cnn.plan", korvane_test::TinyCnn().model().serialize());
}

void rawSeeds() {
    const fs::path scratch = g_root / "raw.tmp";
    // The formats differ in bytes per channel and in channel count, and the format's number goes
    // into the file name to keep the seeds apart.
    for (tolm::Format format : {tolm::Format::R8, tolm::Format::R16, tolm::Format::R8G8B8}) {
        tolm::Image image = patterned(3, 2, format);
        require(tolm_internal::saveRawImage(scratch.c_str(), image), "save a raw image");
        writeSeed("RawImageFuzz", "image-format" + std::to_string(static_cast<int>(format)),
                  fileBytes(scratch));
    }
    // Covers one, two and three channels as well as 8-bit, 16-bit and float elements.
    for (int type : {CV_8UC1, CV_16UC2, CV_32FC3}) {
        cv::Mat matrix(2, 3, type);
        // The upper bound is exclusive, so values stay below 200 and fit even the 8-bit matrix
        // without saturation.
        cv::randu(matrix, 0, 200);
        require(tolm_internal::saveRawMat(scratch.c_str(), matrix), "save a raw matrix");
        writeSeed("RawImageFuzz", "mat-type" + std::to_string(type), fileBytes(scratch));
    }
    fs::remove(scratch);
}

void flowSeeds() {
    const fs::path scratch = g_root / "flow.tmp";
    Image<double> flow(3, 2, 2);
    // The values rise in steps of 33.5 from (0 - 6) * 33.5 = -201, so the first lies just beyond
    // the -200 to 200 that the harness demands of a loaded flow.
    for (int32_t i = 0; i < flow.elementCount; ++i) flow.data[i] = (i - 6) * 33.5;
    require(OpticalFlow::SaveOpticalFlow(flow, scratch.c_str()), "save a flow file");
    writeSeed("FlowFileFuzz", "flow-3x2", fileBytes(scratch));
    // Three channels, where the harness demands two of a loaded flow. The file still suits the
    // plain round trip of double images, which saves with the same call as here.
    Image<double> picture(2, 2, 3);
    for (int32_t i = 0; i < picture.elementCount; ++i) picture.data[i] = i / 12.0;
    require(picture.saveImage(scratch.c_str()), "save a raw image of doubles");
    writeSeed("FlowFileFuzz", "double-2x2x3", fileBytes(scratch));
    fs::remove(scratch);
}

// The sample data directory's files, each to the harness that parses it.
void dataDirectorySeeds() {
    for (const auto& entry : fs::directory_iterator(KORVANE_SAMPLE_DATA_DIR)) {
        const std::string extension = entry.path().extension().string();
        // The extension picks the parser and must match in case. Other entries map to null and are
        // skipped; subdirectories are not searched.
        const char* harness = extension == ".conf"  ? "SettingsFuzz"
                              : extension == ".plan" ? "PlanFuzz"
                              : extension == ".ppm"  ? "ImageFuzz"
                                                     : nullptr;
        if (harness) writeSeed(harness, entry.path().filename().string(), fileBytes(entry.path()));
    }
    // The sample picture once more at a size the image harness mutates quickly.
    tolm::Image picture;
    require(picture.load(KORVANE_SAMPLE_DATA_DIR "/sample_face.ppm").isOk(),
            "read the sample picture");
    MemoryArchive small;
    // Scaling to a tenth leaves about a hundredth of the pixels, and PPM stores them uncompressed,
    // so the file shrinks accordingly.
    require(picture.rescale(0.1f).saveToMemory(tolm::Image::PPM, &small).isOk(),
            "encode the small sample picture");
    writeSeed("ImageFuzz", "sample_face_small.ppm", small.bytes());
}

void shapeSeeds() {
    // Covers both separators, brackets with spaces, negative dimensions, a single dimension and
    // five of them. The files are named shape0 to shape4 in this order.
    const char* texts[] = {"1x3x112x112", "(1, 3, 112, 112)", "-1,3,-4", "5", "1x2x3x4x5"};
    int n = 0;
    for (const char* text : texts) writeSeed("ShapeFuzz", "shape" + std::to_string(n++), text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        // Wrong usage exits with 2, so a caller can tell it from a failed seed, which exits with
        // 1.
        return 2;
    }
    try {
        g_root = argv[1];
        // The root must exist before the first writer runs, because scratch files are saved
        // straight into it before writeSeed creates any directory.
        fs::create_directories(g_root);
        settingsSeeds();
        descriptorSeeds();
        imageSeeds();
        planSeeds();
        rawSeeds();
        flowSeeds();
        shapeSeeds();
        dataDirectorySeeds();
    } catch (const std::exception& e) {
        // The first failure ends the run, whether it comes from require or from the filesystem
        // library. Seeds written up to then stay on disk.
        std::fprintf(stderr, "korvane_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
