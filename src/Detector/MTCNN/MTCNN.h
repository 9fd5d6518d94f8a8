#pragma once

// The cascade face finder: a proposal network over an image pyramid, then a
// refinement and an output network over square crops of the survivors (the
// output network also places five landmarks), and an optional fourth network
// that places 68 landmarks. It works on OpenCV matrices in their own pixel
// frame and reports mtcnn::Status values; mapping them to the SDK's errors is
// the caller's job.
//
// Thread safety: detection and redetection are const and may run on several
// threads at once on one object; they share nothing but the atomic memory
// counter of the asynchronous detections. Setters and loaders must not run
// while any detection runs (asynchronous ones included).

#include <nurlo/Plan.h>
#include <nurlo/Runtime.h>
#include <nurlo/Tensor.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Detector/MTCNN/Records.h"

namespace mtcnn {

class DetectorInstance;

class MTCNN {
public:
    struct DetectionResult {
        uint32_t status = Ok;  // an mtcnn::Status
        std::vector<Detection> detections;
    };

    // Plan files of the four networks; an empty fourth path means no fourth
    // network.
    struct PlanFilepaths {
        PlanFilepaths();
        PlanFilepaths(std::string first, std::string second, std::string third);

        std::string first;
        std::string second;
        std::string third;
        std::string fourth;
    };

    // Timing report of one call: elapsed milliseconds (steady clock) and the
    // numbers of pyramid levels run and of tiles given to each network. The
    // fourth-stage times are written only when a fourth plan is set.
    struct Statistics {
        double totalMs = 0;        // whole call
        double firstStageMs = 0;   // end of the size step to the end of the first merge
        double secondStageMs = 0;  // whole stages
        double thirdStageMs = 0;
        double fourthStageMs = 0;
        double pyramidMs = 0;   // level resizing and input filling, all levels
        double firstNetMs = 0;  // first-network runs, proposals and per-level suppression
        double firstMergeMs = 0;
        double secondNetMs = 0;
        double secondParseMs = 0;
        double secondMergeMs = 0;
        double thirdNetMs = 0;
        double thirdParseMs = 0;
        double finalMergeMs = 0;
        double fourthNetMs = 0;
        double fourthParseMs = 0;
        uint32_t levels = 0;
        uint32_t secondInputs = 0;
        uint32_t thirdInputs = 0;
        uint32_t fourthInputs = 0;
    };

    // Defaults: minimum face 20, maximum image side 4096, thresholds 0.6, 0.7
    // and 0.8, scale factor 0.709, watermark 256 MiB, no plans.
    explicit MTCNN(const nurlo::runtime::LaunchOptions& launchOptions);
    // Releases the plans and the instance; asynchronous detections still
    // running keep their own share of the instance until they finish.
    ~MTCNN();
    MTCNN(const MTCNN&) = delete;
    MTCNN& operator=(const MTCNN&) = delete;

    // First, second and third plans set, and the fourth too when required.
    bool ready() const;
    // A fourth plan is set.
    bool supports68Points() const;

    // Starts the inference runtime with fixed options; true on success.
    bool initRuntime();
    // Opens each plan file and loads its plan 0, first to third, stopping at
    // the first failure (plans loaded before stay set); then the fourth when
    // its path is not empty. Fourth size 160 with largeLandmarkInput, else 96.
    bool loadCascades(const PlanFilepaths& paths, bool largeLandmarkInput);
    // Sets the three plans and drops any fourth.
    void setCascades(std::shared_ptr<nurlo::Plan> first, std::shared_ptr<nurlo::Plan> second,
                     std::shared_ptr<nurlo::Plan> third);
    // Sets all four plans; the fourth becomes required.
    void setCascades(std::shared_ptr<nurlo::Plan> first, std::shared_ptr<nurlo::Plan> second,
                     std::shared_ptr<nurlo::Plan> third, std::shared_ptr<nurlo::Plan> fourth,
                     bool largeLandmarkInput);

    // Plain stores; values are checked when a detection runs: a scale factor
    // outside (0, 1) or a minimum size below 1 makes detections return
    // BadParameters.
    void setCascadeThresholds(float first, float second, float third);
    void setScaleFactor(float scaleFactor);
    float getScaleFactor() const;
    void setMinSize(int minSize);
    int getMinSize() const;
    void setMaxImageSize(int maxImageSize);
    int getMaxImageSize() const;
    // Limit of the summed estimates of running asynchronous detections; 0
    // disables the check.
    void setHighWatermark(unsigned watermark);
    unsigned getHighWatermark() const;

    // Synchronous cascade on a 3-channel 8-bit (or 3-channel float, already
    // normalised) matrix. Appends its detections to `out`, in the frame of
    // `image`; fills `stats` when given.
    Status detect(const cv::Mat& image, std::vector<Detection>& out, Statistics* stats) const;
    // The same on the calling thread, delivered through `future` (replaced):
    // it holds a value for Ok and NoFaces and a broken promise otherwise.
    Status detect(const cv::Mat& image, std::future<DetectionResult>& future) const;
    // Queues one detection of a copy of `image` on the runtime's workers.
    // Refused before anything is made, `future` untouched: NotInitialized,
    // BadParameters (settings), HighMemoryUsage (the estimate added to the
    // running ones would pass the watermark), PlanExecutionFailed (the
    // runtime refused the task). Otherwise Ok, and `future` receives the
    // result of every status, or the exception the detection threw.
    Status detectAsync(const cv::Mat& image, std::future<DetectionResult>& future) const;

    // Re-runs the second and third networks (and the fourth when set) on the
    // face's box grown by `tolerance`. Ok: the face is refined in place.
    // NoFaces, PlanExecutionFailed: the face is lost or unchanged (a fourth
    // stage failure comes after the box and landmarks were written). `stats`
    // is not used.
    Status redetect(const cv::Mat& image, Detection& face, int tolerance, Statistics* stats) const;
    // Redetects `count` faces of one image together; a lost face comes back
    // with score 0 and zero corners and landmarks. No fourth network runs.
    // BadParameters for no faces.
    Status redetect(const cv::Mat& image, Detection* faces, int count, int tolerance,
                    Statistics* stats) const;

    // The instance behind the handle (for inspection).
    const DetectorInstance& instance() const { return *instance_; }

private:
    std::shared_ptr<DetectorInstance> instance_;
};

// Stopwatches behind the Statistics report: per measured step its start time,
// last duration and accumulated duration, plus the counters.
struct StatisticsTimers {
    enum Step {
        Total,
        FirstStage,
        SecondStage,
        ThirdStage,
        FourthStage,
        Pyramid,
        FirstNet,
        FirstMerge,
        SecondNet,
        SecondParse,
        SecondMerge,
        ThirdNet,
        ThirdParse,
        FinalMerge,
        FourthNet,
        FourthParse,
        kSteps
    };
    struct Timer {
        std::chrono::steady_clock::time_point start;
        double lastMs = 0;
        double totalMs = 0;
    };

    Timer timers[kSteps];
    MTCNN::Statistics* stats = nullptr;
    bool hasFourth = false;
    uint32_t levels = 0;
    uint32_t secondInputs = 0;
    uint32_t thirdInputs = 0;
    uint32_t fourthInputs = 0;

    // Clears every timer and counter and zeroes the counters of `report`.
    void reset(MTCNN::Statistics* report, bool fourthPlanSet);
    void start(Step step);
    void stop(Step step);
    // Copies the accumulated times and counters into the report, if any.
    void publish() const;
};

// Times one step for the lifetime of the object.
class ScopedStep {
public:
    ScopedStep(StatisticsTimers& timers, StatisticsTimers::Step step)
        : timers_(timers), step_(step) {
        timers_.start(step_);
    }
    ~ScopedStep() { timers_.stop(step_); }
    ScopedStep(const ScopedStep&) = delete;
    ScopedStep& operator=(const ScopedStep&) = delete;

private:
    StatisticsTimers& timers_;
    StatisticsTimers::Step step_;
};

// Settings, plans and the stage operations of one cascade.
class DetectorInstance {
public:
    explicit DetectorInstance(const nurlo::runtime::LaunchOptions& options);

    // Sum of the estimates of the asynchronous detections now running.
    mutable std::atomic<uint32_t> memoryInUse{0};
    uint32_t highWatermark = 268435456;
    int minSize = 20;
    int maxImageSize = 4096;
    float thresholds[3] = {0.6f, 0.7f, 0.8f};
    float scaleFactor = 0.709f;
    std::shared_ptr<nurlo::Plan> first;
    std::shared_ptr<nurlo::Plan> second;
    std::shared_ptr<nurlo::Plan> third;
    nurlo::runtime::LaunchOptions launchOptions;
    std::shared_ptr<nurlo::Plan> fourth;
    bool fourthRequired = false;
    int fourthSize = 160;

    bool ready() const;

    // The synchronous cascade (see MTCNN::detect).
    Status detect(const cv::Mat& image, std::vector<Detection>& out,
                  MTCNN::Statistics* stats) const;
    Status redetect(const cv::Mat& image, Detection& face, int tolerance) const;
    Status redetect(const cv::Mat& image, Detection* faces, int count, int tolerance,
                    MTCNN::Statistics* stats) const;

    // Estimated bytes one detection of `image` needs, saturated to 32 bits.
    unsigned computeApproxMemoryUsage(const cv::Mat& image) const;

    // The stages of the cascade, each over a candidate list and its tiles
    // (entry j of one describes entry j of the other); `timers` receives
    // their times and input counts.
    //
    // First network over every pyramid level of `image` (each level resized
    // from the one before), per-level suppression, then the first merge: the
    // merged candidates and their tiles are appended (Ok), or NoFaces when no
    // level proposed a face; PlanExecutionFailed when a run fails or its
    // outputs do not fit their shape.
    Status firstLayer(StatisticsTimers& timers, const cv::Mat& image,
                      std::vector<ProposalBoundbox>& candidates, std::vector<Tile>& tiles) const;
    // Second network over all tiles: survivors replace `candidates` (Ok) or
    // nothing changes (NoFaces). `input` receives a new {n, 3, 24, 24} tensor.
    Status secondLayer(StatisticsTimers& timers, const cv::Mat& image,
                       std::vector<ProposalBoundbox>& candidates, std::vector<Tile>& tiles,
                       nurlo::Tensor& input) const;
    // Third network: survivors are refined and replace `candidates`, their
    // descriptions are appended (Ok), or nothing changes (NoFaces). `input` is
    // reshaped in place when the stage needs fewer elements than it holds.
    Status thirdLayer(StatisticsTimers& timers, const cv::Mat& image,
                      std::vector<ProposalBoundbox>& candidates, std::vector<Tile>& tiles,
                      nurlo::Tensor& input, std::vector<Description>& descriptions) const;
    // Fourth network over all tiles: one Landmarks68 per box appended.
    Status fourthLayer(StatisticsTimers& timers, const cv::Mat& image,
                       const std::vector<ProposalBoundbox>& boxes, const std::vector<Tile>& tiles,
                       nurlo::Tensor& input, std::vector<Landmarks68>& out) const;

private:
    // thirdLayer that also tells whether the network gave its three optional
    // outputs (without them the descriptions' extras are zero).
    Status thirdLayer(StatisticsTimers& timers, const cv::Mat& image,
                      std::vector<ProposalBoundbox>& candidates, std::vector<Tile>& tiles,
                      nurlo::Tensor& input, std::vector<Description>& descriptions,
                      bool& withExtras) const;
    // Shapes `input` as {n, 3, side, side} (in place when `reuse` and smaller),
    // fills it with the n tiles and runs `plan` timed as `netStep`; null when
    // no memory came or the run failed.
    std::optional<nurlo::runtime::Result> runTiles(StatisticsTimers& timers,
                                                   StatisticsTimers::Step netStep,
                                                   const std::shared_ptr<nurlo::Plan>& plan,
                                                   const cv::Mat& image,
                                                   const std::vector<Tile>& tiles, int side,
                                                   bool reuse, nurlo::Tensor& input) const;
    // Runs `plan` with `input` bound as "data"; null when the run failed.
    std::optional<nurlo::runtime::Result> runPlan(const std::shared_ptr<nurlo::Plan>& plan,
                                                  const nurlo::Tensor& input) const;
};

// The fourth network's output 0 decoded for boxes start to end - 1; false when
// the output is too small.
bool fourthStageProposal(const nurlo::runtime::Result& result,
                         const std::vector<ProposalBoundbox>& boxes, std::vector<Landmarks68>& out,
                         unsigned start, unsigned end);

}  // namespace mtcnn
