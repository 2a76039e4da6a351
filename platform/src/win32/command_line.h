#pragma once
// A command line that the C runtime's argument parser splits back into exactly the given words.

#include <string>
#include <string_view>

namespace platform::detail {

// Appends one argument: bare when it holds no blank, tab, line feed, vertical tab or quote and is
// not empty; otherwise in quotes, with each quote escaped by a backslash and every run of
// backslashes doubled where it comes before a quote (an inner one or the closing one).
inline void appendArgument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t i = 0;
    for (;;) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        line += argument[i];
        ++i;
    }
    line += L'"';
}

}  // namespace platform::detail
