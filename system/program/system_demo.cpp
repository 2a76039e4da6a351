// The main job's driver: the whole system on a fresh root (see system/road.h).
//
//   system_demo output-folder [input.wav]
//
// Without an input, 10 s of the music-like test signal. Exit status: 0 the mark was found in the
// device's sink and every step ran, 1 otherwise, 2 the road cannot run here (the reason printed).
#include <signal.h>

#include <atomic>
#include <iostream>

#include "system/road.h"

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Ctrl+C or SIGTERM: the road ends as after a failed step, so what it started stops in order and
// its temporary folder goes.
void Interrupt(int) {
    interrupted.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: system_demo output-folder [input.wav]\n";
        return 2;
    }
    systemroad::Options options;
    options.outputFolder = argv[1];
    if (argc == 3) options.input = argv[2];
    options.seconds = 10.0;
    options.programs = systemroad::BuiltPrograms();
    options.interrupted = &interrupted;
    struct sigaction action {};
    action.sa_handler = Interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM})
        sigaction(signal, &action, nullptr);
    const systemroad::Outcome outcome = systemroad::RunRoad(options, std::cout);
    if (!outcome.skipped.empty()) {
        std::cerr << "the whole system cannot run here: " << outcome.skipped << "\n";
        return 2;
    }
    return outcome.failure.empty() && outcome.sink.detection.found ? 0 : 1;
}
