/*
 * Starts a program with CreateProcessW and hands back an owner whose release blocks until that
 * process has ended. spawnProgram builds the UTF-16 path and command line and keeps just the
 * process handle in a Spawned. Dropping the SpawnedProcess runs the deleter, which waits, closes
 * the handle and then frees the struct.
 */
#include "../spawn_program.h"

#include <windows.h>

#include "platform/text.h"

namespace vdriver::detail {

struct Spawned {
    HANDLE process = nullptr;
};

void SpawnedDeleter::operator()(Spawned* p) const noexcept {
    ::WaitForSingleObject(p->process, INFINITE);
    ::CloseHandle(p->process);
    delete p;
}

SpawnedProcess spawnProgram(const std::string& program, const std::vector<std::string>& args,
                            std::string& reason) {
    std::string path = program;
    for (auto& c : path)
        if (c == '/') c = '\\';
    // Quoted, so that a path with spaces stays one argument.
    std::string line = "\"" + path + "\"";
    for (const auto& a : args)
        line += " \"" + a + "\"";
    std::u16string widePath = platform::utf8ToUtf16(path);
    // CreateProcessW may write into its command line, hence a string of its own that is passed as
    // mutable data.
    std::u16string wideLine = platform::utf8ToUtf16(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Wine starts a Linux program here as it starts a Windows one.
    if (!::CreateProcessW(reinterpret_cast<LPCWSTR>(widePath.c_str()),
                          reinterpret_cast<LPWSTR>(wideLine.data()), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
        reason = program + ": CreateProcess failed with error " + std::to_string(::GetLastError());
        return nullptr;
    }
    ::CloseHandle(info.hThread);
    return SpawnedProcess(new Spawned{info.hProcess});
}

}  // namespace vdriver::detail
