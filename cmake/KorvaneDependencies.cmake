set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc dnn)
find_package(pugixml REQUIRED)

# FreeImage ships no CMake package on Debian.
find_path(FREEIMAGE_INCLUDE_DIR FreeImage.h REQUIRED)
find_library(FREEIMAGE_LIBRARY NAMES freeimage REQUIRED)
add_library(korvane_freeimage INTERFACE)
target_include_directories(korvane_freeimage SYSTEM INTERFACE ${FREEIMAGE_INCLUDE_DIR})
target_link_libraries(korvane_freeimage INTERFACE ${FREEIMAGE_LIBRARY})

if(KORVANE_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(KORVANE_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
