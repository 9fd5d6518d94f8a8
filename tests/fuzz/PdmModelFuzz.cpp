// libFuzzer harness over the head pose model reader: any bytes either are
// refused or give a model on which a whole landmarks fit runs.
//
// Seeds: `korvane_sample_pdm OUTPUT_DIR CORPUS_DIR` writes the sample model
// and the hostile files of the model's tests into CORPUS_DIR.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Estimator/HeadPose/HeadPoseEstimatorByLandmarks.h"
#include "Estimator/HeadPose/PDM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    tolm_internal::linePDM model;
    if (!model.loadLinePdm(stream)) return 0;

    // A loaded model holds whatever values the file had: the fit must stay
    // inside its matrices whatever they are.
    const tolm_internal::HeadPoseEstimatorByLandmarks estimator(std::move(model));
    tolm::Landmarks68 landmarks;
    for (int i = 0; i < 68; ++i)
        landmarks.landmarks[i] = {100.f + 3.f * static_cast<float>(i % 17),
                                  80.f + 5.f * static_cast<float>(i / 17)};
    tolm::HeadPoseEstimation pose;
    (void)estimator.estimate(landmarks, pose);
    return 0;
}
