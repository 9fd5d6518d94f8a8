add_library(korvane_options INTERFACE)
target_compile_features(korvane_options INTERFACE cxx_std_17)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(korvane_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)

if((KORVANE_SANITIZE AND KORVANE_SANITIZE_THREAD) OR (KORVANE_FUZZ AND KORVANE_SANITIZE_THREAD))
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer or fuzzing")
endif()

# The vptr check is off in every sanitizer build: weak holders read the counts
# of an object whose destructor has run (its block lives on while weak
# references remain), which is how the reference-counting contract is defined.
# float-cast-overflow is not part of "undefined" in GCC: it catches a float
# converted to an integer type that cannot hold it (NaN included).
if(KORVANE_SANITIZE OR KORVANE_FUZZ)
    target_compile_options(korvane_options INTERFACE
        -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(korvane_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()
if(KORVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KORVANE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    # Every object gets libFuzzer's coverage counters; only the harnesses link
    # the fuzzer's main (korvane_fuzzer in tests/fuzz).
    target_compile_options(korvane_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(KORVANE_SANITIZE_THREAD)
    target_compile_options(korvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(korvane_options INTERFACE -fsanitize=thread)
endif()

# 32-bit x86: scalar float math in SSE registers, as the Android x86 ABI
# (which guarantees SSSE3) computes it. The x87 default keeps excess
# precision, so float results (ceil(640 * 0.6f), overlap ratios against
# 0.7f) differ from every other target.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86|x86_64|AMD64)$")
    target_compile_options(korvane_options INTERFACE -msse2 -mfpmath=sse)
endif()

# Shared libraries are linked with --no-undefined, except in the fuzzing
# build: clang's sanitizer runtimes are linked into executables only, so a
# shared library leaves their symbols to the program that loads it.
function(korvane_no_undefined target)
    if(NOT KORVANE_FUZZ)
        target_link_options(${target} PRIVATE "LINKER:--no-undefined")
    endif()
endfunction()
