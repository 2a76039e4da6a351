# Cross build for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need). Programs run under Wine through the
# emulator, so gtest_discover_tests and ctest work as on Linux.
#
# QUIRAL_WINDOWS_DEPS names the folder that scripts/windows-deps filled with the Windows builds of
# the dependencies (include/, lib/, lib/pkgconfig/); it may come from the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUIRAL_MINGW_TRIPLE x86_64-w64-mingw32)

if(NOT QUIRAL_WINDOWS_DEPS AND DEFINED ENV{QUIRAL_WINDOWS_DEPS})
  set(QUIRAL_WINDOWS_DEPS "$ENV{QUIRAL_WINDOWS_DEPS}")
endif()
if(NOT QUIRAL_WINDOWS_DEPS OR NOT EXISTS "${QUIRAL_WINDOWS_DEPS}/include")
  message(FATAL_ERROR "QUIRAL_WINDOWS_DEPS must name the folder that scripts/windows-deps prints "
                      "(got \"${QUIRAL_WINDOWS_DEPS}\")")
endif()
set(QUIRAL_WINDOWS_DEPS "${QUIRAL_WINDOWS_DEPS}" CACHE PATH "Windows builds of the dependencies")
# try_compile projects read the toolchain again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUIRAL_WINDOWS_DEPS)

find_program(CMAKE_C_COMPILER ${QUIRAL_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${QUIRAL_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${QUIRAL_MINGW_TRIPLE}-windres)
# The "-posix" suffix hides the tool prefix from CMake's own guess, so the binutils are named here.
find_program(CMAKE_AR ${QUIRAL_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${QUIRAL_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_OBJDUMP ${QUIRAL_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QUIRAL_MINGW_TRIPLE} "${QUIRAL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${QUIRAL_WINDOWS_DEPS}")

# pkg-config sees only the Windows .pc files, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${QUIRAL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Header-only dependencies (rapidxml) are found as on Linux, through the compiler's own path.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${QUIRAL_WINDOWS_DEPS}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${QUIRAL_WINDOWS_DEPS}/include")

# What g++ offers on Linux through _GNU_SOURCE and MinGW's C runtime only on request: the math
# constants (M_PI) and the thread-safe time functions (localtime_r, gmtime_r).
set(CMAKE_C_FLAGS_INIT "-D_USE_MATH_DEFINES -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_CXX_FLAGS_INIT "-D_USE_MATH_DEFINES -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so that a program or DLL
# needs no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
