// Writes the sample head pose shape model of the data directory and,
// optionally, a seed corpus for fuzzing the model reader.
//
//   korvane_sample_pdm OUTPUT_DIR [CORPUS_DIR]
//
// The model is OUTPUT_DIR/pdmcfg.bin, always the same bytes (seed 1). The
// corpus holds the same file as "sample" and every hostile file of
// sample_face::hostilePdmFiles under its name.

#include <sample_face/SamplePdm.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [CORPUS_DIR]\n", argv[0]);
        return 2;
    }
    const std::string sample = sample_face::encode(sample_face::samplePdm(1));
    if (!writeFile(std::string(argv[1]) + "/pdmcfg.bin", sample)) return 1;
    if (argc == 3) {
        const std::string corpus = argv[2];
        if (!writeFile(corpus + "/sample", sample)) return 1;
        for (const auto& file : sample_face::hostilePdmFiles())
            if (!writeFile(corpus + "/" + file.name, file.bytes)) return 1;
    }
    return 0;
}
