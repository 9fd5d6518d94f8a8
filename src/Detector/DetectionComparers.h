#pragma once

#include <tolm/IDetectionComparer.h>

namespace tolm_internal {

// The built-in comparers; stateless, any thread. Each is a strict weak order
// for every input, NaN included: a NaN score or area ranks after every
// number, and a detection whose centre is not a finite number ranks after
// every one whose centre is.

// Closest to the image centre first: the centre (x + w/2, y + h/2) truncated
// to integers, the distance |cx - W/2| + |cy - H/2| with W/2 and H/2 in
// integer division; equal distances are equivalent.
class CenterDetectionComparer final : public tolm::IDetectionComparer {
public:
    bool compare(const tolm::Image& image, const tolm::Detection& a,
                 const tolm::Detection& b) const override;
};

// Two scores above 0.999 (compared in double precision): the centre rule;
// otherwise the higher score first.
class CenterAndScoreDetectionComparer final : public tolm::IDetectionComparer {
public:
    bool compare(const tolm::Image& image, const tolm::Detection& a,
                 const tolm::Detection& b) const override;
};

// Largest width x height first; the image is not used.
class SizeDetectionComparer final : public tolm::IDetectionComparer {
public:
    bool compare(const tolm::Image& image, const tolm::Detection& a,
                 const tolm::Detection& b) const override;
};

}  // namespace tolm_internal
