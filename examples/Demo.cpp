// The demo: the face road on one picture.
//   korvane_demo [DATA_DIR [IMAGE [OUTPUT_DIR]]]
// It creates the engine from DATA_DIR's two settings files, prints the
// version, the edition and the runtime configuration, finds faces in IMAGE
// (default: DATA_DIR/sample_face.ppm) with 5- and 68-point landmarks,
// writes each face's 250x250 warp as OUTPUT_DIR/face_<n>.png (default: the
// current directory), extracts a descriptor of each warp (with its garbage
// score) and prints the distance and similarity of every pair of faces.
#include <tolm/IDescriptorExtractor.h>
#include <tolm/IDescriptorMatcher.h>
#include <tolm/IDetector.h>
#include <tolm/IKorvane.h>
#include <tolm/IWarper.h>
#include <tolm/Image.h>
#include <tolm/Log.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Uses the steady clock, so an adjustment of the system time during a run cannot distort a figure.
// The result keeps fractions of a millisecond.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Returns 1 so that main can report and leave in one statement, `return fail(...)`, with 1 as the
// exit code.
int fail(const char* what, const char* why) {
    std::fprintf(stderr, "%s failed: %s\n", what, why);
    return 1;
}

}  // namespace

// Nearly every error ends the program with exit code 1. The exceptions belong to a single face:
// one without landmarks or without a warp is skipped and the loop goes on. A picture without faces
// still ends with 0.
int main(int argc, char** argv) {
    // The arguments are positional, so giving an output directory means giving the data directory
    // and the image too. The default image follows the chosen data directory.
    const std::string dataDir = argc > 1 ? argv[1] : "data";
    const std::string imagePath = argc > 2 ? argv[2] : dataDir + "/sample_face.ppm";
    const std::string outputDir = argc > 3 ? argv[3] : ".";
    std::printf("Korvane SDK %s (%s)\n", tolm::getVersionString(), tolm::getVersionHash());

    auto created = tolm::createKorvane(dataDir.c_str(), nullptr, nullptr);
    if (created.isError()) return fail("createKorvane", tolm::errorText(created.getError()));
    // A reference into `created`, not a handle of its own, so `created` has to stay in scope as
    // long as `engine` is used.
    const tolm::IKorvanePtr& engine = created.value;
    std::printf("edition: %s\n",
                engine->getKorvaneEdition() == tolm::KorvaneEdition::CompleteEdition
                    ? "complete (descriptors included)"
                    : "front (no descriptors)");
    // These calls only fill the printout: changing a number here does not reconfigure the runtime.
    const tolm::ISettingsProvider* runtime = engine->getRuntimeSettingsProvider();
    std::printf(
        "runtime: deviceClass=%s cpuClass=%s numThreads=%d numComputeStreams=%d "
        "programCacheSize=%d verboseLogging=%d\n",
        runtime->getValue("Runtime", "deviceClass").asString("cpu"),
        runtime->getValue("Runtime", "cpuClass").asString("auto"),
        runtime->getValue("Runtime", "numThreads").asInt(12),
        runtime->getValue("Runtime", "numComputeStreams").asInt(4),
        runtime->getValue("Runtime", "programCacheSize").asInt(128),
        runtime->getValue("Runtime", "verboseLogging").asInt(1));

    auto detector = engine->createDetector(tolm::ObjectDetectorClassType::FACE_DET_DEFAULT,
                                           tolm::SensorType::Visible, nullptr);
    if (detector.isError()) return fail("createDetector", tolm::errorText(detector.getError()));
    auto warper = engine->createWarper();
    if (warper.isError()) return fail("createWarper", tolm::errorText(warper.getError()));
    // The default model version of the settings ("DescriptorFactory::Settings").
    auto extractor = engine->createExtractor(0, nullptr);
    if (extractor.isError()) return fail("createExtractor", tolm::errorText(extractor.getError()));
    auto matcher = engine->createMatcher(0);
    if (matcher.isError()) return fail("createMatcher", tolm::errorText(matcher.getError()));
    std::printf("descriptors: model version %u\n", extractor.value->getModelVersion());

    tolm::Image image;
    // The reason printed on failure is the path, not the error text, so the user sees which file
    // was tried.
    if (image.load(imagePath.c_str(), tolm::Format::R8G8B8).isError())
        return fail("loading the image", imagePath.c_str());
    std::printf("image: %s (%dx%d)\n", imagePath.c_str(), image.getWidth(), image.getHeight());

    // The image and its search area go in as two spans of one element each. Both point at locals,
    // which therefore have to outlive the call.
    const tolm::Rect whole(0, 0, image.getWidth(), image.getHeight());
    const auto start = std::chrono::steady_clock::now();
    // Both landmark sets are requested, so the measured time covers both, although only the
    // 5-point set is read below.
    auto found = detector.value->detect(
        tolm::Span<const tolm::Image>(&image, 1), tolm::Span<const tolm::Rect>(&whole, 1), 5,
        tolm::DetectionType::WithLandmarks5 | tolm::DetectionType::WithLandmarks68);
    const double detectMs = millisecondsSince(start);
    if (found.isError()) return fail("detect", tolm::errorText(found.getError()));

    const tolm::IFaceDetectionBatchPtr& batch = found.value;
    // Index 0 is the one image passed to detect.
    const auto detections = batch->getDetections(0);
    const auto landmarks5 = batch->getLandmarks5(0);
    std::printf("detect: %u face(s) in %.1f ms\n", detections.size(), detectMs);
    // Each descriptor is stored with its face number because skipped faces make positions and
    // numbers differ. If face 1 of three cannot be warped, the entries are faces 0 and 2, and the
    // pair is printed as "faces 0 and 2".
    std::vector<std::pair<uint32_t, tolm::IDescriptorPtr>> descriptors;
    for (uint32_t i = 0; i < detections.size(); ++i) {
        const tolm::Detection& d = detections[i];
        std::printf("face %u: x=%.1f y=%.1f w=%.1f h=%.1f score=%.4f\n", i, d.rect.x, d.rect.y,
                    d.rect.width, d.rect.height, d.score);
        // Guards the index into `landmarks5`, which may hold fewer entries than `detections`. Such
        // a face gets no warp and no descriptor.
        if (i >= landmarks5.size()) continue;
        std::printf("  landmarks5:");
        for (const auto& p : landmarks5[i].landmarks) std::printf(" (%.1f, %.1f)", p.x, p.y);
        std::printf("\n");

        // The time printed for the warp spans building the transformation, warping and writing the
        // PNG, since it is read only after the save.
        const auto warpStart = std::chrono::steady_clock::now();
        const tolm::Transformation t = warper.value->createTransformation(d, landmarks5[i]);
        tolm::Image warped;
        if (warper.value->warp(image, t, warped).isError()) {
            std::printf("  warp: not possible for this detection\n");
            continue;
        }
        // The file carries the detection's index, so a skipped face leaves a gap in the numbering.
        // The directory is not created here.
        const std::string out = outputDir + "/face_" + std::to_string(i) + ".png";
        if (warped.save(out.c_str()).isError()) return fail("saving the warp", out.c_str());
        std::printf("  warp: %s (%.1f ms)\n", out.c_str(), millisecondsSince(warpStart));

        // Each face needs a descriptor of its own, because all of them are kept for the comparison
        // after the loop. It is created for the extractor's model version so that the two agree.
        auto descriptor = engine->createDescriptor(extractor.value->getModelVersion());
        if (descriptor.isError())
            return fail("createDescriptor", tolm::errorText(descriptor.getError()));
        const auto extractStart = std::chrono::steady_clock::now();
        auto score = extractor.value->extractFromWarpedImage(warped, descriptor.value.get());
        if (score.isError())
            return fail("extractFromWarpedImage", tolm::errorText(score.getError()));
        std::printf("  descriptor: %u bytes, garbage score %.4f (%.1f ms)\n",
                    descriptor.value->getDescriptorLength(), score.value,
                    millisecondsSince(extractStart));
        descriptors.emplace_back(i, descriptor.value);
    }
    // Starting `b` at `a + 1` visits each pair once and never compares a face with itself: three
    // descriptors give (0,1), (0,2) and (1,2). With fewer than two nothing is printed.
    for (size_t a = 0; a < descriptors.size(); ++a) {
        for (size_t b = a + 1; b < descriptors.size(); ++b) {
            auto match = matcher.value->match(descriptors[a].second.get(),
                                              descriptors[b].second.get());
            if (match.isError()) return fail("match", tolm::errorText(match.getError()));
            std::printf("faces %u and %u: distance %.4f, similarity %.4f\n", descriptors[a].first,
                        descriptors[b].first, match.value.distance, match.value.similarity);
        }
    }
    if (detections.empty())
        std::printf("no face found: the sample plans are synthetic networks with random weights\n");
    return 0;
}
