#pragma once

#include <nurlo/Types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nurlo {

// Text-to-text table of a plan library (the "shape:data" -> "1x3x112x112"
// kind); a key repeated in the file keeps its first value.
using Metadata = std::map<std::string, std::string>;

// A declared graph input or output of a plan. A dimension of -1 is symbolic
// (free: any size is accepted at run time).
struct TensorInfo {
    std::string name;
    DataType type = DataType::Unknown;
    std::vector<int64_t> dims;
};

namespace detail {
class PlanImpl;
}

// A loaded network, ready to run. Shared through std::shared_ptr; it outlives
// the library it came from. Any number of threads may run one plan at once
// (each run uses a network instance of its own from the plan's pool).
class NURLO_API Plan {
public:
    explicit Plan(std::shared_ptr<detail::PlanImpl> impl);
    ~Plan();
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // Graph inputs (initializers excluded) and outputs, in file order. Run
    // results hold the outputs in this order.
    const std::vector<TensorInfo>& inputs() const noexcept;
    const std::vector<TensorInfo>& outputs() const noexcept;
    // The path the plan was opened from.
    const std::string& path() const noexcept;

    detail::PlanImpl& impl() const noexcept { return *impl_; }

private:
    std::shared_ptr<detail::PlanImpl> impl_;
};

// A plan library file: one ONNX model (see docs/plans.md). `open` reads and
// checks it; the one plan of the file is then in openedPlans(), and loadPlan
// hands it out.
//
// Thread safety: one library object is used by one thread at a time.
class NURLO_API PlanLibrary {
public:
    PlanLibrary();
    ~PlanLibrary();
    PlanLibrary(const PlanLibrary&) = delete;
    PlanLibrary& operator=(const PlanLibrary&) = delete;

    // Reads, checks and loads the file. Success, or: Error (file cannot be
    // read), InvalidPlan (not a well-formed plan, or an operator or form
    // outside the allowed set; the reason is logged), ArgumentsError (null
    // path, or the library is already open). Nothing is kept on failure.
    Status open(const char* path);
    Status open(const std::string& path) { return open(path.c_str()); }

    // The plan of the file, for any device class (this runtime computes on
    // the CPU for all of them). `options` is reserved (callers pass null).
    // NotInitialized when the library is not open.
    Status loadPlan(DeviceClass deviceClass, std::shared_ptr<Plan>& plan,
                    const void* options = nullptr);
    // The plan at `index` of openedPlans(); ArgumentsError outside it.
    Status loadPlan(int index, std::shared_ptr<Plan>& plan);

    bool isOpen() const noexcept;
    // Empty before a successful open.
    const Metadata& metadata() const noexcept;
    const std::vector<std::shared_ptr<Plan>>& openedPlans() const noexcept;

private:
    Metadata metadata_;
    std::vector<std::shared_ptr<Plan>> plans_;
};

}  // namespace nurlo
