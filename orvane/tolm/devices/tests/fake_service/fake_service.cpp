// The service program's "-a" and "-r" as the instance store's tests script them through settings:
//   QUIRAL_FAKE_SERVICE_LOG      a file that gets one line per run: the arguments, joined by '|'
//   QUIRAL_FAKE_SERVICE_PRODUCT  the product text of the "instances" key
//   QUIRAL_FAKE_SERVICE_ID       "-a": the id whose key it creates and which it prints
//   QUIRAL_FAKE_SERVICE_EXIT     the exit code (0 when unset); 1 is a run that failed and did nothing
// "-a" creates the key below "instances", "-r <id>" deletes it with its tree. A key it cannot
// create ends the run with 1, as the real program does without administrator rights.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/utf8_path.h"

namespace {

std::string setting(const char* name) {
    return platform::getEnvironment(name).value_or("");
}

std::u16string instanceKey(const std::string& id) {
    return u"SOFTWARE\\QUIRAL\\" + platform::utf8ToUtf16(setting("QUIRAL_FAKE_SERVICE_PRODUCT")) +
           u".drv\\instances\\" + platform::utf8ToUtf16(id);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    {
        std::string line;
        for (const auto& argument : arguments)
            line += (line.empty() ? "" : "|") + argument;
        std::ofstream log(platform::pathFromUtf8(setting("QUIRAL_FAKE_SERVICE_LOG")), std::ios::app);
        log << line << '\n';
    }
    const std::string code = setting("QUIRAL_FAKE_SERVICE_EXIT");
    const int exitCode = code.empty() ? 0 : std::stoi(code);
    if (exitCode == 1) return 1;
    const platform::RegistryKey machine = platform::RegistryKey::root(platform::RegistryRoot::kLocalMachine);
    if (arguments.size() == 1 && arguments[0] == "-a") {
        const std::string id = setting("QUIRAL_FAKE_SERVICE_ID");
        if (!machine.create(instanceKey(id), platform::registry_access::kAllAccess)) return 1;
        std::printf("%s\r\n", id.c_str());
    } else if (arguments.size() == 2 && arguments[0] == "-r") {
        machine.deleteTree(instanceKey(arguments[1]));
    } else {
        return 1;
    }
    return exitCode;
}
