#pragma once

#include <nurlo/Plan.h>
#include <nurlo/Types.h>

#include <memory>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "PlanChecker.h"

namespace nurlo {
namespace detail {

// A checked model and a free list of network instances made from it. A
// cv::dnn::Net must never run on two threads at once, so every run leases an
// instance of its own: a free one, or a newly loaded one.
class PlanImpl {
public:
    PlanImpl(std::string path, std::vector<uint8_t> bytes, CheckedModel model);

    const std::string& path() const noexcept { return path_; }
    const CheckedModel& model() const noexcept { return model_; }
    const std::vector<cv::String>& outputNames() const noexcept { return outputNames_; }

    // Loads an instance from the model bytes; null (reason logged) when the
    // compute library refuses the model.
    std::unique_ptr<cv::dnn::Net> loadNet() const;

    // A free instance or a new one; null when none can be loaded.
    std::unique_ptr<cv::dnn::Net> acquire();
    void release(std::unique_ptr<cv::dnn::Net> net);
    size_t pooledCount();

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    CheckedModel model_;
    std::vector<cv::String> outputNames_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<cv::dnn::Net>> free_;
};

}  // namespace detail
}  // namespace nurlo
