add_library(korvane_options INTERFACE)
target_compile_features(korvane_options INTERFACE cxx_std_17)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(korvane_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
if(KORVANE_SANITIZE)
    # The vptr check is off: weak holders read the counts of an object whose
    # destructor has run (its block lives on while weak references remain),
    # which is how the reference-counting contract is defined.
    # float-cast-overflow is not part of "undefined" in GCC: it catches a float
    # converted to an integer type that cannot hold it (NaN included).
    target_compile_options(korvane_options INTERFACE
        -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(korvane_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()
