// How a command joins `qelbor`: it declares its own subcommand, options,
// checks and help, and does its work once the command line has chosen it.
#ifndef QELBOR_CLI_COMMANDS_H
#define QELBOR_CLI_COMMANDS_H

#include <memory>

namespace CLI {
class App;
}

namespace cli {

class Command {
public:
    virtual ~Command() = default;
    // Declares the subcommand on `app`, bound to this object; the subcommand.
    virtual CLI::App* add(CLI::App& app) = 0;
    // After a parse that chose the subcommand: the checks CLI11 cannot make,
    // then the work. The exit status.
    virtual int run() = 0;
};

std::unique_ptr<Command> infoCommand();
std::unique_ptr<Command> exportCommand();

}  // namespace cli

#endif
