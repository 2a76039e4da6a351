/*
 * Starts a child process for one of two verbs: "open" hands a file to xdg-open, and "runas" puts a
 * launcher in front of the program and its arguments. Refused input returns an error without
 * starting anything.
 */
#include "platform/shell_execute.h"

#include <vector>

#include "errno_mapping.h"
#include "platform/environment.h"

namespace platform {

ShellExecuteResult shellExecute(const std::string& verb, const std::string& file,
                                std::span<const std::string> arguments, const std::string& workingFolder) {
    ShellExecuteResult result;
    if (file.empty()) {
        result.error = detail::kErrorInvalidParameter;
        return result;
    }
    std::string program;
    std::vector<std::string> words;
    if (verb == "open") {
        // Arguments are refused rather than dropped, since only the file is passed to xdg-open.
        if (!arguments.empty()) {
            result.error = detail::kErrorInvalidParameter;
            return result;
        }
        program = "xdg-open";
        words.push_back(file);
    } else if (verb == "runas") {
        const auto launcher = getEnvironment(runAsLauncherSetting);
        // A setting that is present but empty counts as unset and falls back to pkexec.
        program = launcher && !launcher->empty() ? *launcher : "pkexec";
        words.push_back(file);
        words.insert(words.end(), arguments.begin(), arguments.end());
    } else {
        result.error = detail::kErrorNoAssociation;
        return result;
    }
    ChildOptions options;
    options.workingFolder = workingFolder;
    result.process = ChildProcess::start(program, words, options, &result.error);
    return result;
}

}  // namespace platform
