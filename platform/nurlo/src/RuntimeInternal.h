#pragma once

#include <nurlo/Runtime.h>

#include <functional>
#include <memory>
#include <optional>

namespace nurlo {
namespace detail {

// The run itself, after recording and fault injection: validates the inputs,
// leases a network instance and collects the outputs.
std::optional<runtime::Result> runPlan(const std::shared_ptr<Plan>& plan, const BindContext& bind,
                                       Status& status);

// Queues a task on the running pool; false (task untouched) when refused.
bool enqueueTask(std::function<void()>& task);

}  // namespace detail
}  // namespace nurlo
