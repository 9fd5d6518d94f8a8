/*
 * Turns error codes into fixed English texts, through a table indexed by the numeric code, for
 * direct callers and for the exception type's what(). The texts are string literals, so the
 * returned pointers stay valid for the whole run and must not be freed.
 */
#include <tolm/Result.h>

namespace tolm {
namespace {

// Indexed by code; the reserved codes read "Reserved error".
constexpr const char* kErrorTexts[] = {
    "Ok",                                  // 0
    "Internal error",                      // 1
    "Invalid input",                       // 2
    "Invalid image",                       // 3
    "Invalid rectangle",                   // 4
    "Invalid image format",                // 5
    "Invalid image size",                  // 6
    "Invalid detection",                   // 7
    "Invalid landmarks 5",                 // 8
    "Invalid landmarks 68",                // 9
    "Invalid transformation.",             // 10
    "Invalid descriptor",                  // 11
    "Invalid descriptor batch.",           // 12
    "Invalid settings provider..",         // 13
    "Invalid descriptor id.",              // 14
    "Invalid path.",                       // 15
    "Invalid serialized object.",          // 16
    "Module is not initialized",           // 17
    "Module is not ready",                 // 18
    "Reserved error",                      // 19
    "Buffer is null",                      // 20
    "Buffer is full",                      // 21
    "Buffer is empty",                     // 22
    "Invalid buffer size",                 // 23
    "Invalid span size",                   // 24
    "Invalid Batch",                       // 25
    "Descriptors are incompatible",        // 26
    "Attempt to create feature while betaMode is turned off",                  // 27
    "Cant aggregate descriptors - all images'a GSs are less the threashold",  // 28
    "Something gone wrong in batched query",                                   // 29
    "Was requested unsupported functionality",                                 // 30
    "Operation required a lot of memory",                                      // 31
    "Incompatible model versions",                                             // 32
    "Model not loaded",                                                        // 33
    "Invalid config",                                                          // 34
    "Reserved error",                                                          // 35
    "Reserved error",                                                          // 36
    "Reserved error",                                                          // 37
    "Reserved error",                                                          // 38
    "Failed validation.",                                                      // 39
    "Not implemented.",                                                        // 40
};

constexpr uint32_t kErrorCount = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);
// Stops the build when a text is added or dropped without changing this number. It checks the
// count alone: two swapped entries would still compile, so a new text must go at the index equal
// to its code.
static_assert(kErrorCount == 41, "one text per code 0..40");

}  // namespace

const char* errorText(TOLMError error) noexcept {
    // The unsigned conversion lets one comparison cover both ends of the range: a code of -1
    // becomes 4294967295 and fails the test below, just as 41 does.
    const auto code = static_cast<uint32_t>(error);
    // Code 26 gives "Descriptors are incompatible"; code 41 is past the end and gives "Unknown
    // error". The result is never null.
    return code < kErrorCount ? kErrorTexts[code] : "Unknown error";
}

// Does not allocate, and the text outlives the exception object.
const char* Exception::what() const noexcept { return errorText(error_); }

}  // namespace tolm
