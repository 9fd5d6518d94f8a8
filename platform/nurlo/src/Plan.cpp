/*
 * Opens a model file as a plan and lends out networks built from it. PlanLibrary::open reads the
 * file, checks the bytes with the reader and the checker, builds one network as proof and only
 * then publishes the plan and its metadata. PlanImpl keeps the bytes and a pool of idle networks:
 * acquire takes one or builds a new one, and release gives it back for reuse. loadPlan hands out
 * shared pointers to the opened plan, so a plan can outlive its library.
 */
#include <nurlo/Plan.h>
#include <nurlo/testing/FaultHooks.h>

#include <atomic>
#include <fstream>
#include <limits>

#include "Internal.h"
#include "OnnxModel.h"
#include "PlanChecker.h"
#include "PlanImpl.h"

namespace nurlo {
namespace detail {
namespace {

// Plan files larger than this are refused before reading.
constexpr uint64_t kMaxPlanBytes = uint64_t{1} << 30;

// The compute library races inside itself when several threads make their
// very first network at once; the first load of the process is made alone.
std::mutex g_firstLoadMutex;
std::atomic<bool> g_firstLoadDone{false};

// The check that open and checkPlanBytes share; no network is built here. The reader's text ends
// up in brackets, as in "not a well-formed model (no graph)" for an empty file.
Status parseAndCheck(const uint8_t* data, size_t size, OnnxModel& model, CheckedModel& checked,
                     std::string& reason) {
    if (!parseOnnxModel(data, size, model, reason)) {
        reason = "not a well-formed model (" + reason + ")";
        return Status::InvalidPlan;
    }
    if (!checkOnnxModel(model, checked, reason)) return Status::InvalidPlan;
    return Status::Success;
}

}  // namespace

PlanImpl::PlanImpl(std::string path, std::vector<uint8_t> bytes, CheckedModel model)
    : path_(std::move(path)), bytes_(std::move(bytes)), model_(std::move(model)) {
    // Reads the member, since the parameter has already been moved from.
    for (const auto& o : model_.outputs) outputNames_.push_back(o.name);
}

std::unique_ptr<cv::dnn::Net> PlanImpl::loadNet() const {
    quietComputeLibrary();
    std::unique_lock<std::mutex> first(g_firstLoadMutex, std::defer_lock);
    // Callers that see no finished load line up here and build one at a time. A failed build
    // leaves the flag false, so the next caller takes the lock again.
    if (!g_firstLoadDone.load()) first.lock();
    try {
        auto net = std::make_unique<cv::dnn::Net>(
            cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
        if (net->empty()) {
            NURLO_LOG(Error, "[nurlo] %s: the network could not be built", path_.c_str());
            return nullptr;
        }
        net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        g_firstLoadDone.store(true);
        return net;
    } catch (const std::exception& e) {
        // The compute library throws more than cv::Exception on bad models.
        NURLO_LOG(Error, "[nurlo] %s: the network could not be built: %s", path_.c_str(), e.what());
    }
    return nullptr;
}

std::unique_ptr<cv::dnn::Net> PlanImpl::acquire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            auto net = std::move(free_.back());
            free_.pop_back();
            return net;
        }
    }
    // Built outside the lock, so other threads can take and return networks during the slow build.
    return loadNet();
}

void PlanImpl::release(std::unique_ptr<cv::dnn::Net> net) {
    // acquire returns null when a build fails; such a result may be passed back and never enters
    // the pool.
    if (!net) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no cap: a network is built only when the pool is found empty, so the pool's size
    // follows the number in use at once.
    free_.push_back(std::move(net));
}

size_t PlanImpl::pooledCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

}  // namespace detail

Plan::Plan(std::shared_ptr<detail::PlanImpl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;

const std::vector<TensorInfo>& Plan::inputs() const noexcept { return impl_->model().inputs; }
const std::vector<TensorInfo>& Plan::outputs() const noexcept { return impl_->model().outputs; }
const std::string& Plan::path() const noexcept { return impl_->path(); }

PlanLibrary::PlanLibrary() = default;
PlanLibrary::~PlanLibrary() = default;

Status PlanLibrary::open(const char* path) {
    if (!path) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open: null path");
        return Status::ArgumentsError;
    }
    if (isOpen()) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): the library is already open", path);
        return Status::ArgumentsError;
    }
    // Opened at the end so that tellg gives the size before anything is allocated.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): cannot open the file", path);
        return Status::Error;
    }
    const std::streamoff end = file.tellg();
    if (end < 0 || static_cast<uint64_t>(end) > detail::kMaxPlanBytes ||
        static_cast<uint64_t>(end) > std::numeric_limits<size_t>::max()) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): the file size is not supported", path);
        return Status::InvalidPlan;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    file.seekg(0);
    // An empty file skips the read and is refused by the parser for having no graph.
    if (!bytes.empty() &&
        !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(end))) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): cannot read the file", path);
        return Status::Error;
    }

    detail::OnnxModel model;
    detail::CheckedModel checked;
    std::string reason;
    Status status = detail::parseAndCheck(bytes.data(), bytes.size(), model, checked, reason);
    if (status != Status::Success) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): Invalid Plan: %s", path, reason.c_str());
        return status;
    }
    // Takes over the bytes and the checked model; only model is still used below, for its
    // metadata.
    auto impl = std::make_shared<detail::PlanImpl>(path, std::move(bytes), std::move(checked));
    // One instance is made now: it proves that the compute library accepts the
    // model and becomes the first of the plan's pool.
    auto net = impl->loadNet();
    if (!net) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::open(%s): Invalid Plan: the network cannot be built",
                  path);
        return Status::InvalidPlan;
    }
    impl->release(std::move(net));

    Metadata metadata;
    for (auto& entry : model.metadata)
        metadata.emplace(std::move(entry.first), std::move(entry.second));
    // The library's members change only from here on, so a failed open leaves it closed and open
    // can be called again.
    metadata_ = std::move(metadata);
    plans_.push_back(std::make_shared<Plan>(std::move(impl)));
    return Status::Success;
}

// The device class and the last argument are ignored: open accepts one file per library, so its
// plan is index 0.
Status PlanLibrary::loadPlan(DeviceClass, std::shared_ptr<Plan>& plan, const void*) {
    return loadPlan(0, plan);
}

Status PlanLibrary::loadPlan(int index, std::shared_ptr<Plan>& plan) {
    if (!isOpen()) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::loadPlan: the library is not open");
        return Status::NotInitialized;
    }
    if (index < 0 || static_cast<size_t>(index) >= plans_.size()) {
        NURLO_LOG(Error, "[nurlo] PlanLibrary::loadPlan: no plan %d", index);
        return Status::ArgumentsError;
    }
    // plan is written only on success; after an error it keeps its earlier value.
    plan = plans_[static_cast<size_t>(index)];
    return Status::Success;
}

bool PlanLibrary::isOpen() const noexcept { return !plans_.empty(); }
const Metadata& PlanLibrary::metadata() const noexcept { return metadata_; }
const std::vector<std::shared_ptr<Plan>>& PlanLibrary::openedPlans() const noexcept {
    return plans_;
}

namespace testing {

// The parsed model and the reason are dropped on return; only the status leaves.
Status checkPlanBytes(const void* data, size_t size) {
    detail::OnnxModel model;
    detail::CheckedModel checked;
    std::string reason;
    return detail::parseAndCheck(static_cast<const uint8_t*>(data), size, model, checked, reason);
}

}  // namespace testing
}  // namespace nurlo
