#pragma once

// Marks a C function that a shared library exports. The build's export list decides what leaves
// the library (a module-definition file on Windows, a version script on ELF); on ELF the name must
// also be visible, since everything else is built hidden.
#ifdef _WIN32
#define PLATFORM_C_EXPORT extern "C"
#else
#define PLATFORM_C_EXPORT extern "C" __attribute__((visibility("default")))
#endif
