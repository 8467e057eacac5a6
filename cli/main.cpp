// qelbor: what a recorder's MEM recording holds, and the recording as CSV or
// a MAT-file, read by the same readers as the Qelbor module.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "commands.h"
#include "common.h"
#include "formats.h"
#include "output.h"
#include "reader/names.h"

#ifndef QELBOR_VERSION
#define QELBOR_VERSION "0"
#endif

namespace {

int run(int argc, char** argv) {
    CLI::App app{"qelbor: inspect the MEM recordings of the waveform recorder and export them to " +
                     cli::exportedAs(),
                 "qelbor"};
    // Options are -x and --name on every system: on Windows CLI11 would also
    // take /x, and so an absolute name such as /data/capture.mem.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("qelbor ") + QELBOR_VERSION);
    app.require_subcommand(1);
    app.footer("Commands: qelbor info FILE...; qelbor export FILE... (see 'qelbor COMMAND --help').");

    const std::unique_ptr<cli::Command> commands[] = {cli::infoCommand(), cli::exportCommand()};
    std::vector<CLI::App*> subcommands;
    for (const auto& command : commands) subcommands.push_back(command->add(app));
    // An option takes one value per use (repeat it for more): otherwise
    // `--channel 0:1 capture.mem` would take the recording as a channel.
    for (CLI::App* subcommand : subcommands)
        for (CLI::Option* option : subcommand->get_options())
            if (option->nonpositional()) option->allow_extra_args(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            const int status = app.exit(e);
            return cli::finishStandardOutput() ? status : cli::kExitFailed;
        }
        // An option of one value given twice, in our words rather than
        // CLI11's "At Most 1 required but received 2".
        for (CLI::App* subcommand : subcommands)
            for (const CLI::Option* option : subcommand->get_options())
                if (option->nonpositional() && option->get_type_size_max() > 0 &&
                    option->get_items_expected_max() == 1 && option->count() > 1) {
                    std::string names;
                    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : "/-") + name;
                    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : "/--") + name;
                    return cli::usage(names + " is given more than once: it takes one value",
                                      subcommand->get_name() + " ");
                }
        // What CLI11 left of the command line before any command: an unknown
        // command or option, which it reports as a command missing.
        const std::vector<std::string> unknown = app.remaining();
        if (!unknown.empty()) {
            const std::string& first = unknown.front();
            if (first[0] == '-') return cli::usage("unknown option '" + first + "' before the command", "");
            std::string names;
            for (size_t i = 0; i < subcommands.size(); ++i)
                names += (i == 0 ? "" : i + 1 == subcommands.size() ? " and " : ", ") + subcommands[i]->get_name();
            return cli::usage("unknown command '" + first + "': the commands are " + names, "");
        }
        std::string command;
        for (const CLI::App* subcommand : subcommands)
            if (subcommand->parsed()) command = subcommand->get_name() + " ";
        return cli::usage(e.what(), command);
    }

    for (size_t i = 0; i < subcommands.size(); ++i)
        if (subcommands[i]->parsed()) {
            const int status = commands[i]->run();
            return cli::finishStandardOutput() ? status : cli::kExitFailed;
        }
    return cli::kExitUsage;   // not reached: the parse requires one command
}

}  // namespace

#if defined(_WIN32)
// The arguments as Windows gives them, UTF-16, made UTF-8 as every name is
// inside; the output is bytes, UTF-8 text with \n line ends as elsewhere.
int wmain(int argc, wchar_t** wide) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(qelbor::utf8Name(wide[i]));
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
