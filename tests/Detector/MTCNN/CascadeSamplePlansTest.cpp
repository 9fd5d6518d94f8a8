/*
 * Runs the whole cascade, from plan files on disk to detections, for two device suffixes and both
 * values of the `large` flag. Each of the four combinations gets a fresh cascade that is loaded,
 * given thresholds and run on the same noise picture. Since random weights make the result
 * unpredictable, the checks cover status, coordinate bounds and the presence of 68-point
 * landmarks, not which faces are found.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Detector/MTCNN/MTCNN.h"

namespace {

// The sample plans written into the build's data directory at build time:
// random weights, so only the shapes and the road are checked.
TEST(CascadeSamplePlans, EveryDeviceSuffixLoadsAndRunsTheWholeRoad) {
    const std::string dir = std::string(KORVANE_BINARY_DIR) + "/data/";
    cv::Mat image(72, 96, CV_8UC3);
    // A fixed seed gives the same noise on each run. The upper bound of the fill is exclusive, so
    // bytes span 0 to 255.
    cv::RNG rng(5);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    for (const char* suffix : {"cpu", "cpu-avx2"}) {
        for (bool large : {false, true}) {
            const std::string s = std::string("_") + suffix + ".plan";
            mtcnn::MTCNN::PlanFilepaths paths(dir + "FaceDet_v2_first" + s,
                                              dir + "FaceDet_v2_second" + s,
                                              dir + "FaceDet_v2_third" + s);
            paths.fourth = dir + "slnet_v3" + s;
            mtcnn::MTCNN cascade(nurlo::runtime::LaunchOptions{});
            ASSERT_TRUE(cascade.loadCascades(paths, large)) << suffix;
            cascade.setCascadeThresholds(0.3f, 0.3f, 0.3f);
            std::vector<mtcnn::Detection> out;
            mtcnn::MTCNN::Statistics stats;
            const mtcnn::Status status = cascade.detect(image, out, &stats);
            // NoFaces is as good as Ok here, because random weights may reject every window.
            ASSERT_TRUE(status == mtcnn::Ok || status == mtcnn::NoFaces) << status;
            EXPECT_GT(stats.levels, 0u);
            for (const mtcnn::Detection& d : out) {
                // Corners are inclusive pixel positions, so the limits are 96 - 1 = 95 across and
                // 72 - 1 = 71 down.
                EXPECT_TRUE(d.x1 >= 0 && d.x2 <= 95 && d.y1 >= 0 && d.y2 <= 71);
                ASSERT_TRUE(d.landmarks68.has_value());
                for (int k = 0; k < 68; ++k) {
                    EXPECT_TRUE(d.landmarks68->x[k] >= 0 && d.landmarks68->x[k] <= 95);
                }
            }
            if (!out.empty()) {
                // Works on a copy, so `out` keeps the first result; this part runs only when
                // detect found something.
                mtcnn::Detection face = out[0];
                const mtcnn::Status again = cascade.redetect(image, face, 2, nullptr);
                EXPECT_TRUE(again == mtcnn::Ok || again == mtcnn::NoFaces) << again;
            }
        }
    }
}

}  // namespace
