// The manager program.
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    // Before any thread starts, so that the signals reach the control thread alone.
    platform::startConsoleControl();
    return tolm::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
