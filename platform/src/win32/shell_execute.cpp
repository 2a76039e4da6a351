/*
 * A file or program is launched through the Windows shell with the given verb, its arguments
 * joined into one parameter string. The result carries either an error code or, where the shell
 * supplies one, the started process.
 */
#include "platform/shell_execute.h"

#include <windows.h>
#include <shellapi.h>

#include "child_process_access.h"
#include "command_line.h"
#include "wide_text.h"

namespace platform {

ShellExecuteResult shellExecute(const std::string& verb, const std::string& file,
                                std::span<const std::string> arguments, const std::string& workingFolder) {
    ShellExecuteResult result;
    if (file.empty()) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    const std::wstring wideVerb = detail::toWide(verb);
    const std::wstring wideFile = detail::toWide(file);
    const std::wstring folder = detail::toWide(workingFolder);
    std::wstring parameters;
    for (const auto& argument : arguments) {
        // The separator goes between arguments, so the first gets none in front.
        if (!parameters.empty()) parameters += L' ';
        detail::appendArgument(parameters, detail::toWide(argument));
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS asks for the process handle used below, NOASYNC makes the call finish its
    // work before returning, and NO_UI keeps error boxes away.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = wideVerb.c_str();
    info.lpFile = wideFile.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        result.error = ::GetLastError();
        return result;
    }
    // Success may come without a process, for instance when a running program takes over the
    // document.
    if (info.hProcess != nullptr)
        result.process = ChildProcessAccess::adopt(info.hProcess, ::GetProcessId(info.hProcess));
    return result;
}

}  // namespace platform
