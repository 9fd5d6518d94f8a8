// The 16-bit flow file: each flow value v is stored as
// trunc((clamp(v, -200, 200) + 200) * 160) in a raw image file of
// Image<unsigned short>, and read back as u / 160 - 200: -200 .. 200 pixels
// in steps of 1/160. Codes above 64000 (no save writes them) read as 200, so
// a loaded flow stays within -200 .. 200 whatever the file holds.

#include <cmath>

#include "OpticalFlow/OpticalFlow.h"

namespace {

constexpr int kFlowChannels = 2;

unsigned short encode(double value) {
    // NaN has no place on the scale; it is stored as zero flow.
    if (std::isnan(value)) value = 0;
    const double clamped = value < -200 ? -200 : (value > 200 ? 200 : value);
    return static_cast<unsigned short>((clamped + 200) * 160);
}

constexpr unsigned kLargestCode = 64000;

double decode(unsigned short stored) {
    return (stored > kLargestCode ? kLargestCode : stored) / 160.0 - 200;
}

bool encodeFlow(const Image<double>& flow, Image<unsigned short>& stored) {
    if (flow.channels != kFlowChannels) return false;
    stored.allocate(flow.width, flow.height, flow.channels);
    stored.imageType = flow.imageType;
    stored.channelOrder = flow.channelOrder;
    for (int32_t i = 0; i < stored.elementCount; ++i) stored.data[i] = encode(flow.data[i]);
    return true;
}

bool decodeFlow(const Image<unsigned short>& stored, Image<double>& flow) {
    if (stored.channels != kFlowChannels) return false;
    if (flow.width != stored.width || flow.height != stored.height ||
        flow.channels != stored.channels) {
        flow.allocate(stored.width, stored.height, stored.channels);
        flow.imageType = stored.imageType;
        flow.channelOrder = stored.channelOrder;
    }
    for (int32_t i = 0; i < flow.elementCount; ++i) flow.data[i] = decode(stored.data[i]);
    return true;
}

}  // namespace

bool OpticalFlow::SaveOpticalFlow(const Image<double>& flow, const char* path) {
    Image<unsigned short> stored;
    return encodeFlow(flow, stored) && stored.saveImage(path);
}

bool OpticalFlow::SaveOpticalFlow(const Image<double>& flow, std::ofstream& stream) {
    Image<unsigned short> stored;
    return encodeFlow(flow, stored) && stored.saveImage(stream);
}

bool OpticalFlow::LoadOpticalFlow(const char* path, Image<double>& flow) {
    Image<unsigned short> stored;
    return stored.loadImage(path) && decodeFlow(stored, flow);
}

bool OpticalFlow::LoadOpticalFlow(std::ifstream& stream, Image<double>& flow) {
    Image<unsigned short> stored;
    return stored.loadImage(stream) && decodeFlow(stored, flow);
}
