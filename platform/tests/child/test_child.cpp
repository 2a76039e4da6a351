// The program that the platform tests start in a process of its own. Its first argument names
// what it does:
//   echo <exit code> <argument>...  writes each argument as "<length>:<bytes>\n", ends with the code
//   cwd                             writes its current folder
//   record <file> <argument>...     writes the arguments as "echo" does, into the file
//   lock <name>                     tries the single-instance lock and writes "taken", "held" or
//                                   "failed"; when taken, keeps it until it is ended
//   window <title>                  makes its window findable by the title, writes "ready", waits
//                                   to be brought forward, then writes "raised" and ends
//   channel                         (Linux) sends back on descriptor 4 each NUL-ended message
//                                   read on descriptor 3, as "echo:<message>"; ends at "end"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/single_instance.h"
#include "platform/window_finder.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/text.h"
#else
#include <unistd.h>
#endif

namespace {

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string listed(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i)
        text += std::to_string(words[i].size()) + ":" + words[i] + "\n";
    return text;
}

int holdLock(const std::string& name) {
    auto lock = platform::SingleInstanceLock::create(name);
    if (!lock) {
        say("failed\n");
        return 1;
    }
    switch (lock->tryTake()) {
        case platform::SingleInstanceLock::Outcome::kHeld:
            say("held\n");
            return 0;
        case platform::SingleInstanceLock::Outcome::kFailed:
            say("failed\n");
            return 0;
        case platform::SingleInstanceLock::Outcome::kTaken:
            break;
    }
    say("taken\n");
    platform::ManualResetEvent never;
    never.wait();  // until the test ends this process
    return 0;
}

#ifdef _WIN32
// A real window with the title, hidden and minimised, whose window procedure notices when it is
// shown and restored again (the changes arrive as sent messages, so it posts itself the news).
constexpr UINT kRaised = WM_APP + 1;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_WINDOWPOSCHANGED && ::IsWindowVisible(window) && !::IsIconic(window))
        ::PostMessageW(window, kRaised, 0, 0);
    return ::DefWindowProcW(window, message, w, l);
}

int showWindow(const std::string& title) {
    WNDCLASSW type{};
    type.lpfnWndProc = windowProcedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuiralTestChildWindow";
    ::RegisterClassW(&type);
    const std::u16string wide = platform::utf8ToUtf16(title);
    HWND window = ::CreateWindowExW(0, type.lpszClassName, reinterpret_cast<const wchar_t*>(wide.c_str()),
                                    WS_OVERLAPPEDWINDOW | WS_MINIMIZE, 0, 0, 200, 100, nullptr, nullptr,
                                    type.hInstance, nullptr);
    if (window == nullptr) {
        say("no window\n");
        return 3;
    }
    say("ready\n");
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != kRaised) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    const bool restored = ::IsWindowVisible(window) && !::IsIconic(window);
    say(restored ? "raised\n" : "shown but not restored\n");
    ::DestroyWindow(window);
    return restored ? 0 : 4;
}
#else
int showWindow(const std::string& title) {
    platform::ManualResetEvent raised;
    platform::WindowTitleRegistration registration(title, [&] { raised.set(); });
    if (!registration.registered()) {
        say("no window\n");
        return 3;
    }
    say("ready\n");
    raised.wait();
    say("raised\n");
    return 0;
}
#endif

#ifndef _WIN32
int echoChannel() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(3, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
            const std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (message == "end") return 0;
            const std::string answer = "echo:" + message + std::string(1, '\0');
            if (::write(4, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
        }
    }
}
#endif

int run(const std::vector<std::string>& words) {
    const std::string mode = words.size() > 1 ? words[1] : "";
    if (mode == "echo" && words.size() > 2) {
        say(listed(words, 3));
        return std::atoi(words[2].c_str());
    }
    if (mode == "cwd") {
        const std::u8string folder = std::filesystem::current_path().u8string();
        say(std::string(folder.begin(), folder.end()) + "\n");
        return 0;
    }
    if (mode == "record" && words.size() > 2) {
        std::ofstream(std::filesystem::path(std::u8string(words[2].begin(), words[2].end())),
                      std::ios::binary)
            << listed(words, 3);
        return 0;
    }
    if (mode == "lock" && words.size() == 3) return holdLock(words[2]);
    if (mode == "window" && words.size() == 3) return showWindow(words[2]);
#ifndef _WIN32
    if (mode == "channel") return echoChannel();
#endif
    std::fprintf(stderr, "unknown use\n");
    return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        const std::wstring_view word(argv[i]);
        words.push_back(platform::utf16ToUtf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(word.data()), word.size())));
    }
    return run(words);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv, argv + argc));
}
#endif
