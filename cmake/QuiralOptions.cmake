# Per-target build options. Every target calls quiral_target_defaults so its flags are its own.
option(QUIRAL_SANITIZE_ADDRESS "Build with address and undefined-behaviour sanitizers" OFF)
option(QUIRAL_SANITIZE_THREAD "Build with the thread sanitizer" OFF)
# The fuzz preset's tree (clang): every target instrumented for libFuzzer under the address and
# undefined-behaviour sanitizers; the fuzz/ module's programs link the fuzzer itself.
option(QUIRAL_FUZZ "Build the fuzz targets (clang, libFuzzer)" OFF)

# An instrumented compile of the Asio and Beast sources takes well over a gigabyte: sanitizer trees
# run at most one compile per two gigabytes of memory, so that a full -j build is not killed for it.
if(QUIRAL_SANITIZE_ADDRESS OR QUIRAL_SANITIZE_THREAD OR QUIRAL_FUZZ)
  cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR compile_jobs "${memory_mib} / 2048")
  if(compile_jobs LESS 1)
    set(compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS quiral_instrumented_compile=${compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE quiral_instrumented_compile)
endif()

if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  set(QUIRAL_WARNINGS_AS_ERRORS_DEFAULT ON)
else()
  set(QUIRAL_WARNINGS_AS_ERRORS_DEFAULT OFF)
endif()
option(QUIRAL_WARNINGS_AS_ERRORS "Treat warnings as errors" ${QUIRAL_WARNINGS_AS_ERRORS_DEFAULT})

# Paths compiled into test programs are the building machine's; a cross-built Windows program runs
# under Wine, which shows that machine's root as drive Z:.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(QUIRAL_RUN_PATH_PREFIX "Z:")
else()
  set(QUIRAL_RUN_PATH_PREFIX "")
endif()

function(quiral_sanitizer_flags out)
  set(flags)
  if(QUIRAL_SANITIZE_ADDRESS)
    list(APPEND flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  endif()
  if(QUIRAL_SANITIZE_THREAD)
    list(APPEND flags -fsanitize=thread -fno-omit-frame-pointer)
    # Asio orders some handler hand-overs with std::atomic_thread_fence, which GCC warns the thread
    # sanitizer cannot see; its queues hand handlers over under a mutex, which it does see.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND flags -Wno-tsan)
    endif()
  endif()
  if(QUIRAL_FUZZ)
    # Pointer overflow may pass on so that fuzz/ubsan.supp can leave the JSON library's own out.
    list(APPEND flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
         -fsanitize-recover=pointer-overflow -fno-omit-frame-pointer)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# quiral_target_defaults(target [DSP])
# DSP: signal-processing code, whose results must not depend on the machine or the optimiser.
function(quiral_target_defaults target)
  cmake_parse_arguments(ARG "DSP" "" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QUIRAL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DSP)
    target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
  quiral_sanitizer_flags(san)
  if(san)
    # The sanitizers' instrumentation makes GCC report uninitialised use inside the standard
    # library (std::regex, std::function) that is not there; the default build keeps the warning.
    target_compile_options(${target} PRIVATE ${san})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    target_link_options(${target} PRIVATE ${san})
  endif()
endfunction()

# quiral_module_tests(<link targets...>)
# One test program per tests/*_test.cpp, so a broken file breaks only its own program.
# A file whose first lines hold "// ctest-labels: name" gets that CTest label instead of "unit".
# EXCLUDE: regular expressions of test files to leave out (tests of another system's layer).
function(quiral_module_tests)
  cmake_parse_arguments(ARG "DSP" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER test_sources EXCLUDE REGEX "${pattern}")
  endforeach()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${src})
    if(ARG_DSP)
      quiral_target_defaults(${exe} DSP)
    else()
      quiral_target_defaults(${exe})
    endif()
    target_link_libraries(${exe} PRIVATE ${ARG_LINK} GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_definitions(${exe} PRIVATE QUIRAL_TEST_BINARY_DIR="${QUIRAL_RUN_PATH_PREFIX}${CMAKE_BINARY_DIR}")
    # One label a program: the discovery script cannot carry a list of labels through to CTest.
    file(STRINGS ${src} label_line LIMIT_COUNT 1 REGEX "^// ctest-labels:")
    set(label unit)
    if(label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*([A-Za-z0-9_-]+).*" "\\1" label "${label_line}")
    endif()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

# quiral_module_library(<name> [DSP] [LINK_PUBLIC ...] [LINK_PRIVATE ...])
# A module's static library from src/*.cpp (recursively), public headers in include/.
# Until a module has sources it is an interface library, so the tree configures at every step.
function(quiral_module_library name)
  cmake_parse_arguments(ARG "DSP" "" "LINK_PUBLIC;LINK_PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINK_PUBLIC} PRIVATE ${ARG_LINK_PRIVATE})
    if(ARG_DSP)
      quiral_target_defaults(${name} DSP)
    else()
      quiral_target_defaults(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_LINK_PUBLIC} ${ARG_LINK_PRIVATE})
  endif()
endfunction()

# quiral_library_exports(<target> NAMES <symbol>...)
# The shared library exports these symbols and nothing else: through a version script on ELF, and
# on Windows through a module-definition file (the export macros carry no attribute there, so
# that one list decides on both systems).
function(quiral_library_exports target)
  cmake_parse_arguments(ARG "" "" "NAMES" ${ARGN})
  if(WIN32)
    set(text "EXPORTS\n")
    foreach(name IN LISTS ARG_NAMES)
      string(APPEND text "    ${name}\n")
    endforeach()
    set(path ${CMAKE_CURRENT_BINARY_DIR}/exports/${target}.def)
    file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
    target_sources(${target} PRIVATE ${path})
  else()
    set(text "{\n  global:\n")
    foreach(name IN LISTS ARG_NAMES)
      string(APPEND text "    ${name};\n")
    endforeach()
    string(APPEND text "  local:\n    *;\n};\n")
    set(path ${CMAKE_CURRENT_BINARY_DIR}/exports/${target}.map)
    file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
    target_link_options(${target} PRIVATE -Wl,--version-script=${path})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${path})
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# quiral_library_output(<target> <folder>)
# A shared library built into <folder>, under its own name on Windows (no "lib" prefix), with its
# import library beside it so that libraries of one name in different folders do not collide.
function(quiral_library_output target folder)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${folder})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
endfunction()

# quiral_exports_test(<test> <target> <symbol>...)
# A unit test that the shared library of <target> exports exactly these symbols (its ELF dynamic
# symbol table, or its DLL export table).
function(quiral_exports_test test target)
  add_test(NAME ${test}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP} -DLIBRARY=$<TARGET_FILE:${target}>
            "-DEXPECTED=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  set_tests_properties(${test} PROPERTIES LABELS unit)
endfunction()

# quiral_header_names(<out> <header> <prefix> [COUNT <n>])
# The names of the X-macro list in a C interface header: each "X(<prefix>...)" in order, so that
# the header stays the one source of a library's export list. The build fails when none is found,
# or with COUNT when not exactly <n> are; a change to the header configures again.
function(quiral_header_names out header prefix)
  cmake_parse_arguments(ARG "" "COUNT" "" ${ARGN})
  file(READ ${header} text)
  string(REGEX MATCHALL "X\\(${prefix}[A-Za-z_]+\\)" calls "${text}")
  list(TRANSFORM calls REPLACE "^X\\((.+)\\)$" "\\1" OUTPUT_VARIABLE names)
  list(LENGTH names count)
  if(count EQUAL 0 OR (DEFINED ARG_COUNT AND NOT count EQUAL ARG_COUNT))
    message(FATAL_ERROR "expected ${ARG_COUNT} ${prefix} names in ${header}, found ${count}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  set(${out} ${names} PARENT_SCOPE)
endfunction()
