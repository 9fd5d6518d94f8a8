// Writes the sample head pose shape model of the data directory.
//
//   korvane_sample_pdm OUTPUT_DIR
//
// The file is OUTPUT_DIR/pdmcfg.bin, always the same bytes (seed 1).

#include <sample_face/SamplePdm.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/pdmcfg.bin";
    const std::string bytes = sample_face::encode(sample_face::samplePdm(1));
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
