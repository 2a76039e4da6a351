// The service program "VELDOR Virtual Audio Service": its own installer, its driver's and devices'
// maintenance tool, and the service itself.
#include <string>
#include <vector>

#include "audioservice/dyn_loader.h"
#include "audioservice/program.h"
#include "platform/console.h"

#ifndef _WIN32
#include "audioservice/text.h"
#endif

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The console's control events go to one thread, before any other thread starts.
    platform::startConsoleControl();
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::wstring_view wide(argv[i]);
        arguments.emplace_back(wide.begin(), wide.end());
    }
#else
int main(int argc, char** argv) {
    platform::startConsoleControl();
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(audioservice::ToWide(argv[i]));
#endif
    if (!arguments.empty()) audioservice::SetProgramName(arguments.front());
    return audioservice::ProgramMain(arguments, quiral::helper::kProcessLibraryFile);
}
