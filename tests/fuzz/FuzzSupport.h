#pragma once

// Shared pieces of the libFuzzer harnesses: a check that stops the run with a
// message (libFuzzer then saves the input as a reproducer), and a scratch
// file for parsers that only read paths.

#include <tolm/Log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"

// Aborts with the failed condition when `condition` is false.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (false)

namespace korvane_fuzz {

// Refused inputs log lines; the harnesses keep the logging code running but
// print nothing.
inline const bool kLogQuiet = (tolm::log::setPrintFunction([](int, const char*) {}), true);

// One file in a fresh directory of the process, rewritten for every input.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name = "input") : path_(dir_.file(name)) {}

    // Replaces the file's contents with the bytes; returns its path.
    const char* write(const uint8_t* data, size_t size) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) std::abort();
        return path_.c_str();
    }
    std::vector<uint8_t> read() const {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }
    const char* path() const { return path_.c_str(); }

private:
    korvane_test::TempDir dir_;
    std::string path_;
};

}  // namespace korvane_fuzz
