#pragma once

#include <cstdint>

namespace tolm {

// Face detector family requested from the engine's createDetector.
enum class ObjectDetectorClassType : uint32_t {
    FACE_DET_DEFAULT = 0,  // taken from "system"/"defaultDetectorType"
    FACE_DET_V1 = 4,
    FACE_DET_V2 = 5,  // the only type the engine builds
    FACE_DET_V3 = 6,
};

// Light the sensor sees; selects the eye and gaze model variants.
enum class SensorType : uint32_t {
    Visible = 0,
    NIR = 1,
};

}  // namespace tolm
