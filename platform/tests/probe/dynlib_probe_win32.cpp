// The Windows form of the dynamic-library probe: one exported function, one that is not exported,
// and a dependency on the C runtime so that its functions are reachable from this module.
#include <cstdlib>

extern "C" __declspec(dllexport) int quiral_probe_answer() {
    return 42;
}

extern "C" int quiral_probe_hidden() {
    return 7;
}

extern "C" __declspec(dllexport) void* quiral_probe_allocate() {
    return std::malloc(1);
}
