# The version comes from the project() call; the revision from git at
# configure time: 40 hexadecimal digits, all zeros outside a git checkout.
find_package(Git QUIET)
set(KORVANE_REVISION "0000000000000000000000000000000000000000")
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _rev)
        set(KORVANE_REVISION "${_rev}")
    endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/KorvaneBuildVersion.h @ONLY)
