/*
 * Runs the face cascade and implements the public MTCNN calls. A detection scans a pyramid of
 * shrinking levels with the first network, filters and refines crops with the second and third,
 * and adds 68 points when a fourth plan is set; redetection enters at the second network with
 * known boxes. DetectorInstance holds the plans and settings and works in const methods, keeping
 * each call's candidates, tiles, tensors and timers in locals. MTCNN forwards to an instance that
 * it shares with queued tasks, whose number detectAsync limits through a shared memory counter.
 * Plans must be set before a detection can run.
 */
#include "Detector/MTCNN/MTCNN.h"

#include <nurlo/BindContext.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "Detector/MTCNN/CascadeSteps.h"
#include "Detector/MTCNN/Geometry.h"
#include "Detector/MTCNN/Tiles.h"

namespace mtcnn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kInputScale = 0.0078125f;  // 1/128: (v - 127.5) / 128 for 8-bit pixels

// The cascade reads three interleaved channels per pixel.
bool supportedImage(const cv::Mat& image) {
    return image.type() == CV_8UC3 || image.type() == CV_32FC3;
}

bool emptyImage(const cv::Mat& image) { return image.data == nullptr || image.total() == 0; }

// Float elements of output i of a run; an empty view when there is none.
FloatView outputView(const nurlo::runtime::Result& result, uint64_t i) {
    // An output that is absent, not float or without a buffer becomes an empty view. The decoders'
    // size tests then fail on it, so it ends as PlanExecutionFailed instead of being read.
    if (i >= result.getNumOutputs()) return {};
    const nurlo::Tensor& t = result.getOutput(i);
    if (t.dataType() != nurlo::DataType::Float32 || t.buf(0) == nullptr) return {};
    const uint64_t count = t.elementCount();
    if (count > std::numeric_limits<std::size_t>::max()) return {};
    return {static_cast<const float*>(t.buf(0)), static_cast<std::size_t>(count)};
}

// The runtime hands integer outputs back as floats.
uint32_t toCode(float v) {
    // Phrased as a negated test so that NaN, which compares false, also gives 0.
    if (!(v > 0.f)) return 0;
    // As a float this constant rounds up to 4294967296, so values too large for uint32_t are
    // caught before the cast; the largest float below it, 4294967040, still converts.
    if (v >= 4294967295.f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// Gives `input` the shape {n, 3, S, S}: in place when the tensor already holds
// more elements, else as a new float tensor. False when no memory came.
bool shapeInput(nurlo::Tensor& input, int n, int S, bool reuse) {
    const nurlo::TensorShape shape{n, 3, S, S};
    // After ten crops of side 24 (10 * 3 * 24 * 24 = 17280 elements), two crops of side 48 need
    // 13824 and can take over the tensor, while three need 20736 and get a new one.
    if (!(reuse && shape.elementCount() < input.elementCount() && input.reshape(shape))) {
        input = nurlo::Tensor(nurlo::DataType::Float32, shape);
    }
    return input.bufMut(0) != nullptr;
}

// Fills all tiles as crops of side 24, 48 (second and third networks), 96 or
// 160 (fourth network, normalised with half the scale).
void fillTiles(nurlo::Tensor& input, const cv::Mat& image, const std::vector<Tile>& tiles,
               int side) {
    const auto n = static_cast<unsigned>(tiles.size());
    // The side is a template argument of the fill, so each size needs its own case. The default
    // stands for 160, because fourthLayer refuses sides other than 96 and 160 before it gets here.
    switch (side) {
        case 24:
            fillAndPadTiles<24u, char, 1>(input, image, tiles, 0, n);
            break;
        case 48:
            fillAndPadTiles<48u, char, 1>(input, image, tiles, 0, n);
            break;
        case 96:
            fillAndPadTiles<96u, char, 2>(input, image, tiles, 0, n);
            break;
        default:
            fillAndPadTiles<160u, char, 2>(input, image, tiles, 0, n);
            break;
    }
}

// The face's box grown by `tolerance` on every side and squared.
ProposalBoundbox grownSquare(const Detection& face, int tolerance) {
    ProposalBoundbox box;
    const auto t = static_cast<float>(tolerance);
    box.x1 = static_cast<float>(face.x1) - t;
    box.y1 = static_cast<float>(face.y1) - t;
    box.x2 = static_cast<float>(face.x2) + t;
    box.y2 = static_cast<float>(face.y2) + t;
    // A face from 100 to 199 across and 100 to 219 down with tolerance 10 grows to 90 to 209 by 90
    // to 229. The longer side is 139, so squaring widens it to 80 to 219 across.
    squareBox(box);
    return box;
}

int clampTo(int v, int limit) { return std::max(0, std::min(v, limit - 1)); }

// A lost face: zero corners, landmarks, score and extras, no 68 points.
void resetFace(Detection& face) { face = Detection(); }

// Between the second and third networks of a redetection: each survivor is
// refined by its second-network offsets and squared again, and its tile cut
// anew (`tiles` is replaced).
void refineForThirdLayer(std::vector<ProposalBoundbox>& candidates, int W, int H,
                         std::vector<Tile>& tiles) {
    tiles.clear();
    // No box is dropped here, neither by suppression nor by exceedsBound as in mergeCandidates, so
    // candidates and tiles keep the same length and order.
    for (ProposalBoundbox& box : candidates) {
        // The offsets are read from the box being changed, which works because applyRegression
        // writes only the corners.
        applyRegression(box, box.regression);
        squareBox(box);
        tiles.push_back(makeTile(box, W, H));
    }
}

// The third network's outputs as the decoder reads them; `codes` receives the
// auxiliary codes, which the runtime hands back as floats.
ThirdLayerOutputs thirdLayerOutputs(const nurlo::runtime::Result& result,
                                    std::vector<uint32_t>& codes) {
    ThirdLayerOutputs outputs;
    outputs.scores = outputView(result, 0);
    outputs.offsets = outputView(result, 1);
    outputs.landmarks = outputView(result, 2);
    // The optional outputs count only as a set: with four or five outputs none of them is read.
    if (result.getNumOutputs() >= 6) {
        outputs.hasExtras = true;
        outputs.auxiliary = outputView(result, 3);
        outputs.angles = outputView(result, 4);
        const FloatView raw = outputView(result, 5);
        // If output 5 is unusable the raw view is empty, so `codes` ends up empty too and the
        // decoder's size test rejects the run.
        codes.resize(raw.size);
        std::transform(raw.data, raw.data + raw.size, codes.begin(), toCode);
        // This view points into `codes`, so the caller must keep that vector alive and unresized
        // until decoding is done.
        outputs.auxiliaryCode = {codes.data(), codes.size()};
    }
    return outputs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

void StatisticsTimers::reset(MTCNN::Statistics* report, bool fourthPlanSet) {
    for (Timer& t : timers) t = Timer();
    stats = report;
    hasFourth = fourthPlanSet;
    levels = secondInputs = thirdInputs = fourthInputs = 0;
    // The report's counts are cleared at once, while its times are written by publish alone.
    if (stats) {
        stats->levels = stats->secondInputs = stats->thirdInputs = stats->fourthInputs = 0;
    }
}

void StatisticsTimers::start(Step step) { timers[step].start = Clock::now(); }

void StatisticsTimers::stop(Step step) {
    Timer& t = timers[step];
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t.start).count();
    t.lastMs = static_cast<double>(ns) / 1000000.0;
    // Steps such as Pyramid and FirstNet run once per level, so the report takes the running total
    // and not the last time.
    t.totalMs += t.lastMs;
}

void StatisticsTimers::publish() const {
    if (!stats) return;
    MTCNN::Statistics& s = *stats;
    s.totalMs = timers[Total].totalMs;
    s.firstStageMs = timers[FirstStage].totalMs;
    s.secondStageMs = timers[SecondStage].totalMs;
    s.thirdStageMs = timers[ThirdStage].totalMs;
    s.pyramidMs = timers[Pyramid].totalMs;
    s.firstNetMs = timers[FirstNet].totalMs;
    s.firstMergeMs = timers[FirstMerge].totalMs;
    s.secondNetMs = timers[SecondNet].totalMs;
    s.secondParseMs = timers[SecondParse].totalMs;
    s.secondMergeMs = timers[SecondMerge].totalMs;
    s.thirdNetMs = timers[ThirdNet].totalMs;
    s.thirdParseMs = timers[ThirdParse].totalMs;
    s.finalMergeMs = timers[FinalMerge].totalMs;
    // Without a fourth network these three fields keep whatever the caller's report held.
    if (hasFourth) {
        s.fourthStageMs = timers[FourthStage].totalMs;
        s.fourthNetMs = timers[FourthNet].totalMs;
        s.fourthParseMs = timers[FourthParse].totalMs;
    }
    s.levels = levels;
    s.secondInputs = secondInputs;
    s.thirdInputs = thirdInputs;
    s.fourthInputs = fourthInputs;
}

namespace {

// Publishes the report on every return of a call once its timers are reset.
class PublishOnExit {
public:
    explicit PublishOnExit(const StatisticsTimers& timers) : timers_(timers) {}
    ~PublishOnExit() { timers_.publish(); }
    PublishOnExit(const PublishOnExit&) = delete;
    PublishOnExit& operator=(const PublishOnExit&) = delete;

private:
    // Held by reference, so the timers must be declared before this object and outlive it.
    const StatisticsTimers& timers_;
};

}  // namespace

// ---------------------------------------------------------------------------
// DetectorInstance

DetectorInstance::DetectorInstance(const nurlo::runtime::LaunchOptions& options)
    : launchOptions(options) {}

bool DetectorInstance::ready() const {
    // A fourth plan that was asked for but is null makes the instance unready; one that was not
    // asked for may be missing.
    return first && second && third && (!fourthRequired || fourth);
}

std::optional<nurlo::runtime::Result> DetectorInstance::runPlan(
    const std::shared_ptr<nurlo::Plan>& plan, const nurlo::Tensor& input) const {
    if (!plan) return std::nullopt;
    // The input is bound by name, so each plan of the cascade must call its input "data".
    return nurlo::runtime::run(plan, nurlo::BindContext{{"data", input}}, launchOptions, nullptr,
                               nurlo::runtime::ProgramLinkOptions());
}

std::optional<nurlo::runtime::Result> DetectorInstance::runTiles(
    StatisticsTimers& timers, StatisticsTimers::Step netStep,
    const std::shared_ptr<nurlo::Plan>& plan, const cv::Mat& image, const std::vector<Tile>& tiles,
    int side, bool reuse, nurlo::Tensor& input) const {
    // The tile count becomes the batch size, so slot j of each output belongs to tile j and
    // through it to candidate j.
    if (!shapeInput(input, static_cast<int>(tiles.size()), side, reuse)) return std::nullopt;
    fillTiles(input, image, tiles, side);
    // Timing starts after the crops are filled, so the network's time covers the run alone.
    ScopedStep step(timers, netStep);
    return runPlan(plan, input);
}

unsigned DetectorInstance::computeApproxMemoryUsage(const cv::Mat& image) const {
    // Takes the image's full size, before any reduction to maxImageSize, and counts the fourth
    // network's input only when its plan is set.
    return approxMemoryUsage(image.cols, image.rows, static_cast<int>(image.elemSize1()), minSize,
                             scaleFactor, fourth ? fourthSize : 0);
}

Status DetectorInstance::firstLayer(StatisticsTimers& timers, const cv::Mat& image,
                                    std::vector<ProposalBoundbox>& candidates,
                                    std::vector<Tile>& tiles) const {
    // The stage's time runs to the end of the merge; when a network run fails
    // the clock is left running, so that call reports no first-stage time.
    timers.start(StatisticsTimers::FirstStage);
    std::vector<ProposalBoundbox> all;
    {
        // minSize sets the smallest window: at 40 the first level has scale 0.3, where 12 pixels
        // cover 40 of the image. An image whose short side is below minSize gives no levels, and
        // so NoFaces.
        const std::vector<PyramidLevel> levels =
            pyramidLevels(image.cols, image.rows, minSize, scaleFactor);
        cv::Mat previous = image;
        nurlo::Tensor levelInput;
        std::vector<ProposalBoundbox> found;
        for (const PyramidLevel& level : levels) {
            {
                ScopedStep step(timers, StatisticsTimers::Pyramid);
                cv::Mat resized;
                // Each level is made from the one before and not from the full image, so the
                // levels must run in order. Writing to a new Mat each time leaves the caller's
                // pixels alone, since `previous` shares them at first.
                cv::resize(previous, resized, cv::Size(level.width, level.height), 0, 0,
                           cv::INTER_LINEAR);
                previous = resized;
                const nurlo::TensorShape shape{1, 3, level.height, level.width};
                // A later level never has more elements than an earlier one, so once the first
                // tensor exists the size test holds and reshape decides whether it serves again.
                if (!(shape.elementCount() <= levelInput.elementCount() &&
                      levelInput.reshape(shape))) {
                    levelInput = nurlo::Tensor(nurlo::DataType::Float32, shape);
                }
                if (levelInput.bufMut(0) == nullptr) return PlanExecutionFailed;
                writePlanes(previous, kInputScale, static_cast<float*>(levelInput.bufMut(0)));
            }
            ScopedStep step(timers, StatisticsTimers::FirstNet);
            const auto result = runPlan(first, levelInput);
            if (!result || result->getNumOutputs() < 2) return PlanExecutionFailed;
            const nurlo::TensorShape& regShape = result->getOutput(1).shape();
            // The grid size comes from the regression output's shape, so its rank must be known
            // before dimensions 2 and 3 are read; decodeFirstLayer then checks both outputs
            // against that grid.
            if (regShape.rank() != 4) return PlanExecutionFailed;
            // Clearing keeps the capacity, so the list's memory is reused from level to level.
            found.clear();
            found.reserve(102);
            if (!decodeFirstLayer(outputView(*result, 0), outputView(*result, 1), regShape[2],
                                  regShape[3], level.scale, thresholds[0], found)) {
                return PlanExecutionFailed;
            }
            // The boxes are already mapped back to image coordinates, so candidates of different
            // levels can be compared by overlap in the merge below.
            suppressLevel(found, maxImageSize, all);
            ++timers.levels;
        }
    }
    if (all.empty()) {
        timers.stop(StatisticsTimers::FirstStage);
        return NoFaces;
    }
    {
        ScopedStep step(timers, StatisticsTimers::FirstMerge);
        // The merge may still drop every box through exceedsBound. This stage then returns Ok
        // without tiles, and secondLayer turns that into NoFaces.
        mergeCandidates(all, image.cols, image.rows, candidates, tiles);
    }
    timers.stop(StatisticsTimers::FirstStage);
    return Ok;
}

// On Ok `candidates` has been replaced by the survivors while `tiles` still describes the old
// list, so the caller must cut new tiles before thirdLayer: detect does it by a merge, redetection
// through refineForThirdLayer.
Status DetectorInstance::secondLayer(StatisticsTimers& timers, const cv::Mat& image,
                                     std::vector<ProposalBoundbox>& candidates,
                                     std::vector<Tile>& tiles, nurlo::Tensor& input) const {
    timers.secondInputs = static_cast<uint32_t>(tiles.size());
    if (tiles.empty()) return NoFaces;
    const auto result =
        runTiles(timers, StatisticsTimers::SecondNet, second, image, tiles, 24, false, input);
    if (!result) return PlanExecutionFailed;
    ScopedStep step(timers, StatisticsTimers::SecondParse);
    return decodeSecondLayer(outputView(*result, 0), outputView(*result, 1), thresholds[1],
                             candidates);
}

Status DetectorInstance::thirdLayer(StatisticsTimers& timers, const cv::Mat& image,
                                    std::vector<ProposalBoundbox>& candidates,
                                    std::vector<Tile>& tiles, nurlo::Tensor& input,
                                    std::vector<Description>& descriptions) const {
    bool withExtras = false;
    return thirdLayer(timers, image, candidates, tiles, input, descriptions, withExtras);
}

Status DetectorInstance::thirdLayer(StatisticsTimers& timers, const cv::Mat& image,
                                    std::vector<ProposalBoundbox>& candidates,
                                    std::vector<Tile>& tiles, nurlo::Tensor& input,
                                    std::vector<Description>& descriptions,
                                    bool& withExtras) const {
    timers.thirdInputs = static_cast<uint32_t>(tiles.size());
    if (tiles.empty()) return NoFaces;
    const auto result =
        runTiles(timers, StatisticsTimers::ThirdNet, third, image, tiles, 48, true, input);
    if (!result) return PlanExecutionFailed;
    ScopedStep step(timers, StatisticsTimers::ThirdParse);
    std::vector<uint32_t> codes;
    const ThirdLayerOutputs outputs = thirdLayerOutputs(*result, codes);
    // Tells single-face redetection whether the descriptions carry values from the network or only
    // their defaults.
    withExtras = outputs.hasExtras;
    return decodeThirdLayer(outputs, thresholds[2], candidates, descriptions);
}

Status DetectorInstance::fourthLayer(StatisticsTimers& timers, const cv::Mat& image,
                                     const std::vector<ProposalBoundbox>& boxes,
                                     const std::vector<Tile>& tiles, nurlo::Tensor& input,
                                     std::vector<Landmarks68>& out) const {
    // Checked before a tensor is made, since fillTiles would treat another size as 160.
    if (fourthSize != 96 && fourthSize != 160) return UnexpectedLNetSize;
    timers.fourthInputs = static_cast<uint32_t>(tiles.size());
    if (tiles.empty()) return NoFaces;
    const auto result = runTiles(timers, StatisticsTimers::FourthNet, fourth, image, tiles,
                                 fourthSize, true, input);
    if (!result) return PlanExecutionFailed;
    ScopedStep step(timers, StatisticsTimers::FourthParse);
    // `boxes` needs at least as many entries as `tiles`, or decodeFourthLayer refuses the range.
    if (!fourthStageProposal(*result, boxes, out, 0, static_cast<unsigned>(tiles.size()))) {
        return PlanExecutionFailed;
    }
    return out.empty() ? NoFaces : Ok;
}

bool fourthStageProposal(const nurlo::runtime::Result& result,
                         const std::vector<ProposalBoundbox>& boxes, std::vector<Landmarks68>& out,
                         unsigned start, unsigned end) {
    return decodeFourthLayer(outputView(result, 0), boxes, out, start, end);
}

Status DetectorInstance::detect(const cv::Mat& image, std::vector<Detection>& out,
                                MTCNN::Statistics* stats) const {
    // This return and the next come before the timers are reset, so they leave the caller's report
    // as it was; later returns publish it.
    if (!ready()) return NotInitialized;
    if (emptyImage(image)) return EmptyImage;
    StatisticsTimers timers;
    timers.reset(stats, fourth != nullptr);
    // Locals are destroyed in reverse order, so `total` ends before this object writes the report.
    PublishOnExit publish(timers);
    ScopedStep total(timers, StatisticsTimers::Total);
    if (!supportedImage(image) || !pyramidSettingsValid(minSize, scaleFactor)) {
        return BadParameters;
    }

    // Size step: large images are reduced first and results scaled back.
    const WorkingSize size = workingSize(image.cols, image.rows, maxImageSize);
    cv::Mat working = image;
    if (size.reduced) {
        // Until here `working` shares the caller's pixels. The target size differs from the
        // image's, so OpenCV gives `working` a new buffer and the caller's image is not
        // overwritten.
        cv::resize(image, working, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
    }
    // Boxes stay in working pixels until assembleDetections. A 1920 x 1080 image with a limit of
    // 1000 works at 1000 x 563, and its x values are scaled back by 1.92.
    const int W = size.width;
    const int H = size.height;

    std::vector<ProposalBoundbox> candidates;
    std::vector<Tile> tiles;
    {
        const Status status = firstLayer(timers, working, candidates, tiles);
        if (status != Ok) return status;
    }

    // One tensor passes through the second, third and fourth networks, so that shapeInput can
    // reuse it.
    nurlo::Tensor input;
    {
        ScopedStep stage(timers, StatisticsTimers::SecondStage);
        const Status status = secondLayer(timers, working, candidates, tiles, input);
        if (status != Ok) return status;
        ScopedStep step(timers, StatisticsTimers::SecondMerge);
        // mergeCandidates appends while it reads `candidates`, so it needs lists of its own;
        // moving them in afterwards also discards the tiles cut for the second network.
        std::vector<ProposalBoundbox> merged;
        std::vector<Tile> mergedTiles;
        mergeCandidates(candidates, W, H, merged, mergedTiles);
        candidates = std::move(merged);
        tiles = std::move(mergedTiles);
    }

    std::vector<Description> descriptions;
    {
        ScopedStep stage(timers, StatisticsTimers::ThirdStage);
        const Status status = thirdLayer(timers, working, candidates, tiles, input, descriptions);
        if (status != Ok) return status;
    }

    // `out` may already hold detections from earlier calls; this marks where the new ones begin.
    const std::size_t firstNew = out.size();
    std::vector<ProposalBoundbox> fourthBoxes;
    std::vector<Tile> fourthTiles;
    {
        ScopedStep step(timers, StatisticsTimers::FinalMerge);
        assembleDetections(candidates, descriptions, fourth != nullptr, size, out, fourthBoxes,
                           fourthTiles);
    }

    if (fourth) {
        ScopedStep stage(timers, StatisticsTimers::FourthStage);
        std::vector<Landmarks68> points;
        const Status status = fourthLayer(timers, working, fourthBoxes, fourthTiles, input, points);
        // The new detections are already in `out` and stay there without 68 points if the fourth
        // network does not return Ok.
        if (status != Ok) return status;
        // assembleDetections pushed detections and fourth-network boxes in the same order, so
        // point set i belongs to out[firstNew + i].
        for (std::size_t i = 0; i < points.size() && firstNew + i < out.size(); ++i) {
            Landmarks68 scaled;
            for (int k = 0; k < 68; ++k) {
                scaled.x[k] = clampAndScale(points[i].x[k], W, size.scaleX);
                scaled.y[k] = clampAndScale(points[i].y[k], H, size.scaleY);
            }
            out[firstNew + i].landmarks68 = scaled;
        }
    }
    return Ok;
}

Status DetectorInstance::redetect(const cv::Mat& image, Detection& face, int tolerance) const {
    if (!ready()) return NotInitialized;
    if (emptyImage(image)) return EmptyImage;
    if (!supportedImage(image)) return BadParameters;
    const int W = image.cols;
    const int H = image.rows;
    StatisticsTimers timers;  // the stages count their inputs; nothing is reported

    // The batch form's stages over one candidate; the face is unchanged until
    // the third network has found it.
    std::vector<ProposalBoundbox> candidates = {grownSquare(face, tolerance)};
    std::vector<Tile> tiles = {makeTile(candidates.front(), W, H)};
    nurlo::Tensor input;
    Status status = secondLayer(timers, image, candidates, tiles, input);
    if (status != Ok) return status;
    refineForThirdLayer(candidates, W, H, tiles);
    std::vector<Description> descriptions;
    bool withExtras = false;
    status = thirdLayer(timers, image, candidates, tiles, input, descriptions, withExtras);
    if (status != Ok) return status;

    // Written unlike the batch form in three ways: landmarks and corners are
    // clamped to the image; the box moves down when a fourth network is set,
    // as the boxes of a detection do; and a third network without the
    // optional outputs leaves the face's auxiliary values, angles and code as
    // they were, where the batch form's reset faces keep zeros.
    ProposalBoundbox refined = candidates.front();
    const Description& found = descriptions.front();
    face.score = refined.score;
    for (int p = 0; p < 5; ++p) {
        face.landmarks.x[p] = clampTo(found.x[p], W);
        face.landmarks.y[p] = clampTo(found.y[p], H);
    }
    if (withExtras) {
        std::copy_n(found.auxiliary, 4, face.auxiliary);
        std::copy_n(found.angles, 3, face.angles);
        face.auxiliaryCode = found.auxiliaryCode;
    }
    // Lowered before the corners are written, so that the face and the square for the fourth
    // network agree.
    if (fourth) moveBoxDown(refined);
    face.x1 = clampTo(truncToInt(refined.x1), W);
    face.y1 = clampTo(truncToInt(refined.y1), H);
    face.x2 = clampTo(truncToInt(refined.x2), W);
    face.y2 = clampTo(truncToInt(refined.y2), H);

    if (fourth) {
        // Squared from the unclamped box, so a face at the image edge keeps its full square and
        // makeTile deals with the part outside.
        ProposalBoundbox square = refined;
        squareBox(square);
        const std::vector<ProposalBoundbox> boxes = {square};
        const std::vector<Tile> fourthTiles = {makeTile(square, W, H)};
        std::vector<Landmarks68> points;
        status = fourthLayer(timers, image, boxes, fourthTiles, input, points);
        // The new box, score and five points are already written; if this stage does not return
        // Ok, the face keeps its previous 68 points beside them.
        if (status != Ok) return status;
        face.landmarks68 = points.front();
    }
    return Ok;
}

Status DetectorInstance::redetect(const cv::Mat& image, Detection* faces, int count, int tolerance,
                                  MTCNN::Statistics* stats) const {
    if (emptyImage(image)) return EmptyImage;
    if (faces == nullptr || count <= 0) return BadParameters;
    if (!supportedImage(image)) return BadParameters;
    StatisticsTimers timers;
    // The batch form runs no fourth network, so the report's fourth-stage times are left alone.
    timers.reset(stats, false);
    PublishOnExit publish(timers);
    ScopedStep total(timers, StatisticsTimers::Total);
    const int W = image.cols;
    const int H = image.rows;

    std::vector<ProposalBoundbox> candidates;
    std::vector<Tile> tiles;
    for (int i = 0; i < count; ++i) {
        // The box must be read before resetFace clears the face below. After that, a face that a
        // network rejects stays reset, also when the call returns NoFaces.
        ProposalBoundbox box = grownSquare(faces[i], tolerance);
        // Decoding removes candidates, so a position no longer names a face; the index travels
        // with the copied box instead. If face 1 of 3 is rejected, survivors 0 and 1 carry the
        // indices 0 and 2.
        box.sourceIndex = i;
        candidates.push_back(box);
        tiles.push_back(makeTile(box, W, H));
        resetFace(faces[i]);
    }

    nurlo::Tensor input;
    {
        ScopedStep stage(timers, StatisticsTimers::SecondStage);
        const Status status = secondLayer(timers, image, candidates, tiles, input);
        if (status != Ok) return status;
    }
    // As in single-face redetection, the second network's offsets refine each
    // box before it is squared again for the third network.
    refineForThirdLayer(candidates, W, H, tiles);
    std::vector<Description> descriptions;
    {
        ScopedStep stage(timers, StatisticsTimers::ThirdStage);
        const Status status = thirdLayer(timers, image, candidates, tiles, input, descriptions);
        if (status != Ok) return status;
    }
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        const ProposalBoundbox& box = candidates[j];
        if (box.sourceIndex < 0 || box.sourceIndex >= count) continue;
        Detection& face = faces[box.sourceIndex];
        const Description& d = descriptions[j];
        face.score = box.score;
        face.x1 = truncToInt(box.x1);
        face.y1 = truncToInt(box.y1);
        face.x2 = truncToInt(box.x2);
        face.y2 = truncToInt(box.y2);
        std::copy_n(d.auxiliary, 4, face.auxiliary);
        std::copy_n(d.angles, 3, face.angles);
        face.auxiliaryCode = d.auxiliaryCode;
        std::copy_n(d.x, 5, face.landmarks.x);
        std::copy_n(d.y, 5, face.landmarks.y);
    }
    return Ok;
}

// ---------------------------------------------------------------------------
// MTCNN

MTCNN::PlanFilepaths::PlanFilepaths()
    : first("PNet_gpu.plan"), second("RNet_gpu.plan"), third("ONet_gpu.plan") {}

MTCNN::PlanFilepaths::PlanFilepaths(std::string firstPath, std::string secondPath,
                                    std::string thirdPath)
    : first(std::move(firstPath)), second(std::move(secondPath)), third(std::move(thirdPath)) {}

// Shared ownership lets queued tasks keep the plans, settings and memory counter alive after this
// object is gone.
MTCNN::MTCNN(const nurlo::runtime::LaunchOptions& launchOptions)
    : instance_(std::make_shared<DetectorInstance>(launchOptions)) {}

MTCNN::~MTCNN() = default;

bool MTCNN::ready() const { return instance_->ready(); }

bool MTCNN::supports68Points() const { return instance_->fourth != nullptr; }

bool MTCNN::initRuntime() {
    // The runtime's default options: -1 threads, devices 0, one compute
    // stream, GPU list 0..15, program cache 128, -1 library threads.
    return nurlo::runtime::init(nurlo::runtime::InitOptions{}) == nurlo::Status::Success;
}

namespace {

// Loads plan 0 of the library at `path`. `slot` is assigned only on success, so a failed load
// leaves the plan that was there.
bool loadPlan(const std::string& path, std::shared_ptr<nurlo::Plan>& slot) {
    nurlo::PlanLibrary library;
    if (library.open(path) != nurlo::Status::Success) return false;
    std::shared_ptr<nurlo::Plan> plan;
    if (library.loadPlan(0, plan) != nurlo::Status::Success || !plan) return false;
    slot = std::move(plan);
    return true;
}

}  // namespace

bool MTCNN::loadCascades(const PlanFilepaths& paths, bool largeLandmarkInput) {
    DetectorInstance& d = *instance_;
    // Loading stops at the first failure, and slots filled before it keep their new plans.
    if (!loadPlan(paths.first, d.first) || !loadPlan(paths.second, d.second) ||
        !loadPlan(paths.third, d.third)) {
        return false;
    }
    // Set before the load, so that a failed fourth plan with an empty slot makes ready() false.
    d.fourthRequired = !paths.fourth.empty();
    if (d.fourthRequired && !loadPlan(paths.fourth, d.fourth)) return false;
    d.fourthSize = largeLandmarkInput ? 160 : 96;
    return true;
}

void MTCNN::setCascades(std::shared_ptr<nurlo::Plan> first, std::shared_ptr<nurlo::Plan> second,
                        std::shared_ptr<nurlo::Plan> third) {
    DetectorInstance& d = *instance_;
    d.first = std::move(first);
    d.second = std::move(second);
    d.third = std::move(third);
    // An empty fourth slot switches off the fourth stage and also the downward shift of the boxes.
    d.fourth.reset();
    d.fourthRequired = false;
}

void MTCNN::setCascades(std::shared_ptr<nurlo::Plan> first, std::shared_ptr<nurlo::Plan> second,
                        std::shared_ptr<nurlo::Plan> third, std::shared_ptr<nurlo::Plan> fourth,
                        bool largeLandmarkInput) {
    DetectorInstance& d = *instance_;
    d.first = std::move(first);
    d.second = std::move(second);
    d.third = std::move(third);
    d.fourth = std::move(fourth);
    // Set even when `fourth` is null, in which case ready() is false.
    d.fourthRequired = true;
    d.fourthSize = largeLandmarkInput ? 160 : 96;
}

void MTCNN::setCascadeThresholds(float first, float second, float third) {
    // Queued detections share this instance, so they use the thresholds they find when they run,
    // not those in force when they were submitted.
    instance_->thresholds[0] = first;
    instance_->thresholds[1] = second;
    instance_->thresholds[2] = third;
}

// Stored unchecked; a factor that is not strictly between 0 and 1 makes detect and detectAsync
// return BadParameters.
void MTCNN::setScaleFactor(float scaleFactor) { instance_->scaleFactor = scaleFactor; }
float MTCNN::getScaleFactor() const { return instance_->scaleFactor; }
void MTCNN::setMinSize(int minSize) { instance_->minSize = minSize; }
int MTCNN::getMinSize() const { return instance_->minSize; }
void MTCNN::setMaxImageSize(int maxImageSize) { instance_->maxImageSize = maxImageSize; }
int MTCNN::getMaxImageSize() const { return instance_->maxImageSize; }
// Zero turns the limit in detectAsync off.
void MTCNN::setHighWatermark(unsigned watermark) { instance_->highWatermark = watermark; }
unsigned MTCNN::getHighWatermark() const { return instance_->highWatermark; }

Status MTCNN::detect(const cv::Mat& image, std::vector<Detection>& out, Statistics* stats) const {
    return instance_->detect(image, out, stats);
}

Status MTCNN::detect(const cv::Mat& image, std::future<DetectionResult>& future) const {
    std::promise<DetectionResult> promise;
    future = promise.get_future();
    DetectionResult result;
    result.status = instance_->detect(image, result.detections, nullptr);
    const auto status = static_cast<Status>(result.status);
    // The detection ran on the caller's thread, so for Ok and NoFaces the future is ready on
    // return. For another status the promise is destroyed unset and the future's get() throws
    // broken_promise; the returned status carries the reason.
    if (status == Ok || status == NoFaces) promise.set_value(std::move(result));
    return status;
}

namespace {

// One queued detection: its promise, its own copy of the pixels and its share
// of the instance's memory counter. The estimate is given back exactly once:
// by the task when it has run, or here when the task is destroyed unrun (a
// refused push, a runtime stopped with work queued).
struct DetectTask {
    std::promise<MTCNN::DetectionResult> promise;
    cv::Mat image;
    uint32_t estimate = 0;
    std::shared_ptr<const DetectorInstance> instance;
    // False until the estimate has been added, so a task destroyed earlier subtracts nothing.
    bool counted = false;

    ~DetectTask() { release(); }
    void release() {
        if (counted) {
            instance->memoryInUse.fetch_sub(estimate);
            counted = false;
        }
    }
    void run() {
        MTCNN::DetectionResult result;
        std::exception_ptr error;
        // An exception is kept here and handed to whoever waits on the future, instead of escaping
        // into the runtime that calls run.
        try {
            result.status = instance->detect(image, result.detections, nullptr);
        } catch (...) {
            error = std::current_exception();
        }
        // Given back before the promise is set, so a caller woken by the result can submit again
        // without this task still counting against the watermark.
        release();
        if (error) {
            promise.set_exception(error);
        } else {
            promise.set_value(std::move(result));
        }
    }
};

}  // namespace

Status MTCNN::detectAsync(const cv::Mat& image, std::future<DetectionResult>& future) const {
    const DetectorInstance& d = *instance_;
    if (!d.ready()) return NotInitialized;
    if (!pyramidSettingsValid(d.minSize, d.scaleFactor)) return BadParameters;
    // An empty or unsupported image is not refused here; detect finds it, and its status arrives
    // through the future.
    const uint32_t estimate = d.computeApproxMemoryUsage(image);
    // Read without a lock before the addition: racing submissions may pass
    // the watermark together by up to one estimate each.
    if (d.highWatermark != 0 && static_cast<uint64_t>(d.memoryInUse.load()) + estimate >
                                    static_cast<uint64_t>(d.highWatermark)) {
        // With a watermark of 5000000, 3000000 in use and an estimate of 2500000, the sum 5500000
        // is over and the call is refused; a sum of exactly 5000000 passes. The addition is done
        // in 64 bits, so large values cannot wrap.
        return HighMemoryUsage;
    }
    auto task = std::make_shared<DetectTask>();
    // The clone has its own pixels, so the caller may change or free the image as soon as this
    // call returns.
    task->image = image.clone();
    task->estimate = estimate;
    task->instance = instance_;
    // Taken before the push, after which another thread may already be using the promise.
    std::future<DetectionResult> pending = task->promise.get_future();
    // Added and marked before the push, because the task may finish and subtract its estimate
    // before pushAsync even returns.
    d.memoryInUse.fetch_add(estimate);
    task->counted = true;
    if (nurlo::runtime::pushAsync([task] { task->run(); }) != nurlo::Status::Success) {
        return PlanExecutionFailed;  // the refused task gives its estimate back when dropped
    }
    // Assigned only on success; after a refusal the caller's future is as it was.
    future = std::move(pending);
    return Ok;
}

Status MTCNN::redetect(const cv::Mat& image, Detection& face, int tolerance,
                       Statistics* /*stats*/) const {
    // `stats` is ignored for a single face, so a report passed in stays unchanged.
    return instance_->redetect(image, face, tolerance);
}

Status MTCNN::redetect(const cv::Mat& image, Detection* faces, int count, int tolerance,
                       Statistics* stats) const {
    return instance_->redetect(image, faces, count, tolerance, stats);
}

}  // namespace mtcnn
