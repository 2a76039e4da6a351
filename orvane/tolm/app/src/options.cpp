/*
 * Turns the command line into an Options value plus a decision whether the program ends at once,
 * and maps the count of verbose flags to a log level. ParseOptions binds each flag to a field of
 * its result, so a successful parse has already filled it in; a parse error or a help request sets
 * exit with its code and text.
 */
#include "app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace tolm {

namespace {

constexpr int kBaseSeverity = 4;  // INFO

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    Options& options = parsed.options;
    CLI::App app;
    app.set_help_flag();  // "help" is an option of our own, with our own text
    app.add_flag("-m,--minimize", options.minimize, "Start application minimize");
    app.add_flag("-t,--disabletray", options.disabletray, "Disable tray icon");
    app.add_flag("-a,--admin", options.admin, "Start as admin");
    app.add_flag("-h,--help", options.help, "Show help");
    app.add_flag("-v,--verbose", options.verbose, "Be more verbose");

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        parsed.exit = true;
        parsed.exitCode = e.get_exit_code();
        parsed.error = std::string(e.what()) + "\n" + app.help();
        return parsed;
    }
    if (options.help) {
        parsed.exit = true;
        parsed.exitCode = 0;
        parsed.output = app.help();
    }
    return parsed;
}

int LogSeverity(const Options& options) {
    // Each -v counts, so two give 4 + 2 = 6; a negative count is taken as 0.
    return kBaseSeverity + std::max(options.verbose, 0);
}

}  // namespace tolm
