#pragma once

#include <string>
#include <vector>

// The manager's command line: the options, their help texts and the usage text that lists them.

namespace tolm {

struct Options {
    bool minimize = false;     // with the tray: hide the window right after start
    bool disabletray = false;  // no tray; closing the window ends the program
    bool admin = false;        // accepted and ignored
    bool help = false;
    int verbose = 0;  // how often "verbose" was given
};

// What the command line asks for: run with the options, or end at once with `exitCode` after
// printing `output` (the usage for "help", on the standard output) or `error` (a parse error, on
// the standard error output).
struct ParsedOptions {
    Options options;
    bool exit = false;
    int exitCode = 0;
    std::string output;
    std::string error;
};

// Parses the arguments after the program's name (UTF-8).
ParsedOptions ParseOptions(const std::vector<std::string>& arguments);

// The log's maximum severity for the options: INFO (4) and one more level per "verbose".
int LogSeverity(const Options& options);

}  // namespace tolm
