// A tiny module for the dynamic-library tests: one exported function, one hidden one, and a
// dependency on the C library so that its symbols are reachable through this module's handle.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int quiral_probe_answer() {
    return 42;
}

extern "C" int quiral_probe_hidden() {
    return 7;
}

extern "C" __attribute__((visibility("default"))) void* quiral_probe_allocate() {
    return std::malloc(1);
}
