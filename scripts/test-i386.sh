#!/usr/bin/env bash
# test-i386.sh [BUILD_DIR]: builds the tree for 32-bit x86 and runs the whole
# test suite there (default BUILD_DIR: build-i386).
#
# This is a native multilib build (-m32 on amd64), not a cross build:
# CMAKE_SYSTEM_NAME stays unset, because the build runs its own generators
# (sample plans, sample picture), which a cross build could not execute. The
# build itself adds the SSE flags of 32-bit x86 (cmake/KorvaneOptions.cmake).
#
# Packages (installed here when missing; run as root):
#  - the i386 development packages of OpenCV core, imgproc, dnn and video,
#    FreeImage, pugixml, GoogleTest, GoogleMock and Google Benchmark
#    co-install with their amd64 versions;
#  - OpenCV's imgcodecs (the tests' reference decoder) does not: through
#    libgdal32 it would remove the amd64 OpenCV. Its library and the few
#    runtime libraries that conflict are unpacked from their Debian packages
#    into a private folder of the build directory, found through an RPATH;
#    their co-installable dependencies are installed normally;
#  - libopencv-dev:i386 is not used; a small OpenCV CMake config names the
#    i386 libraries instead.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(realpath -m "${1:-$root/build-i386}")"
jobs="${JOBS:-$(nproc)}"
arch=i386-linux-gnu

dev_packages=(g++-multilib
              libopencv-core-dev:i386 libopencv-imgproc-dev:i386
              libopencv-dnn-dev:i386 libopencv-video-dev:i386
              libfreeimage-dev:i386 libpugixml-dev:i386
              libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386)
# Unpacked privately, never installed.
private_packages=(libopencv-imgcodecs406 libgdal32 libarmadillo11 libhdf4-0-alt libogdi4.1)

missing_of() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

# The i386 dependencies of the private packages that are not private
# themselves (gdal-plugins holds data files only).
private_dependencies() {
    local p d
    for p in "${private_packages[@]}"; do
        apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "$p:i386" | awk '/^ *[|]?Depends:/{print $2}'
    done | while read -r d; do
        d="${d%%:*}"
        case " ${private_packages[*]} gdal-plugins " in *" $d "*) continue ;; esac
        case "$d" in "<"*) continue ;; esac
        echo "$d:i386"
    done | sort -u
}

install_packages() {
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386 ||
       [ -n "$(missing_of "${dev_packages[@]}")" ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "test-i386: i386 packages are missing; run as root" >&2
            return 1
        fi
        dpkg --add-architecture i386
        apt-get update -qq
        echo "test-i386: installing ${dev_packages[*]}"
        apt-get install -y -qq --no-install-recommends "${dev_packages[@]}" >/dev/null || return 1
    fi
    local deps missing
    mapfile -t deps < <(private_dependencies)
    [ ${#deps[@]} -gt 0 ] || { echo "test-i386: no package index for i386" >&2; return 1; }
    mapfile -t missing < <(missing_of "${deps[@]}")
    if [ ${#missing[@]} -gt 0 ]; then
        [ "$(id -u)" -eq 0 ] || { echo "test-i386: missing ${missing[*]}; run as root" >&2; return 1; }
        echo "test-i386: installing ${missing[*]}"
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
    fi
}

# Unpacks the private packages into $dir/i386-private (once per build dir).
unpack_private() {
    local private="$dir/i386-private" debs="$dir/i386-debs"
    [ -f "$private/.complete" ] && return 0
    rm -rf "$private" "$debs"
    mkdir -p "$private" "$debs"
    local p
    for p in "${private_packages[@]}"; do
        (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$p:i386") || return 1
    done
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$private" || return 1; done
    touch "$private/.complete"
}

# OpenCV's CMake package for the i386 libraries: imported targets of the
# modules this tree uses, the include folders and the requested OpenCV_LIBS.
write_opencv_config() {
    local config="$dir/i386-opencv"
    mkdir -p "$config"
    cat >"$config/OpenCVConfig.cmake" <<EOF
set(OpenCV_VERSION 4.6.0)
set(OpenCV_INCLUDE_DIRS /usr/include/opencv4 /usr/include/$arch/opencv4)
set(_korvane_cv_libs /usr/lib/$arch)
set(_korvane_cv_private $dir/i386-private/usr/lib/$arch)
foreach(_m core imgproc dnn video imgcodecs)
    if(NOT TARGET opencv_\${_m})
        add_library(opencv_\${_m} SHARED IMPORTED)
        set(_lib \${_korvane_cv_libs}/libopencv_\${_m}.so.406)
        if(NOT EXISTS \${_lib})
            set(_lib \${_korvane_cv_private}/libopencv_\${_m}.so.406)
        endif()
        set_target_properties(opencv_\${_m} PROPERTIES
            IMPORTED_LOCATION \${_lib}
            INTERFACE_INCLUDE_DIRECTORIES "\${OpenCV_INCLUDE_DIRS}")
    endif()
endforeach()
set(OpenCV_LIBS)
foreach(_m \${OpenCV_FIND_COMPONENTS})
    list(APPEND OpenCV_LIBS opencv_\${_m})
endforeach()
set(OpenCV_FOUND TRUE)
EOF
    cat >"$config/OpenCVConfigVersion.cmake" <<'EOF'
set(PACKAGE_VERSION 4.6.0)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
    if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
        set(PACKAGE_VERSION_EXACT TRUE)
    endif()
endif()
EOF
}

echo "== i386: packages"
install_packages || { echo "== i386: FAILED (packages)"; exit 1; }
mkdir -p "$dir"
unpack_private || { echo "== i386: FAILED (private libraries)"; exit 1; }
write_opencv_config

echo "== i386: build $dir"
# RPATH, not RUNPATH: the private imgcodecs finds libgdal (and gdal its
# private dependencies) through the executable's path list.
# (Packages without multiarch paths put their libraries in usr/lib.)
private_libs="$dir/i386-private/usr/lib/$arch:$dir/i386-private/usr/lib"
if ! bash "$root/scripts/build.sh" "$dir" \
        -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
        -DCMAKE_LIBRARY_ARCHITECTURE=$arch \
        -DOpenCV_DIR="$dir/i386-opencv" \
        -DCMAKE_BUILD_RPATH="${private_libs//:/;}" \
        -DCMAKE_EXE_LINKER_FLAGS="-Wl,--disable-new-dtags -Wl,-rpath-link,$private_libs" \
        -DCMAKE_SHARED_LINKER_FLAGS="-Wl,--disable-new-dtags -Wl,-rpath-link,$private_libs" \
        "${@:2}"; then
    echo "== i386: FAILED (build)"
    exit 1
fi
if ! readelf -h "$dir/tests/korvane_tests" | grep -q "Machine: *Intel 80386"; then
    echo "== i386: FAILED (korvane_tests is not a 32-bit x86 program)"
    exit 1
fi
echo "== i386: test $dir"
if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
    echo "== i386: FAILED (tests)"
    exit 1
fi
echo "== i386: passed"
