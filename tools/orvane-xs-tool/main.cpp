// orvane-xs-tool: make, inspect and measure JPEG XS test material. One subcommand per command_*.cpp.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tool_command.h"

namespace {

// Prints every registered command to stderr, sorted by name; the sort compares through std::string
// because names are C strings, and comparing the pointers would not order the text.
void printUsage() {
    std::fprintf(stderr, "usage: orvane-xs-tool <command> [options]\n");
    std::vector<vexlor::xs::tool::ToolCommand> commands = vexlor::xs::tool::toolCommands();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return std::string(a.name) < std::string(b.name); });
    for (const auto& command : commands) {
        std::fprintf(stderr, "  orvane-xs-tool %s %s\n", command.name, command.usage);
    }
}

}  // namespace

// Dispatches on the first argument, handing the rest to the command whose name matches exactly. A
// missing or unknown command returns 64, as does a UsageError, which also reprints that command's
// usage; any other std::exception gives 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        printUsage();
        return 64;
    }
    const std::string name = argv[1];
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    // The first matching name wins; with no match the loop falls through to the unknown-command
    // report.
    for (const auto& command : vexlor::xs::tool::toolCommands()) {
        if (name != command.name) {
            continue;
        }
        // UsageError is caught ahead of the general handler so that usage mistakes get the usage
        // line and status 64.
        try {
            return command.run(arguments);
        } catch (const vexlor::xs::tool::UsageError& error) {
            std::fprintf(stderr, "orvane-xs-tool %s: %s\n", command.name, error.what());
            std::fprintf(stderr, "usage: orvane-xs-tool %s %s\n", command.name, command.usage);
            return 64;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "orvane-xs-tool %s: %s\n", command.name, error.what());
            return 1;
        }
    }
    std::fprintf(stderr, "orvane-xs-tool: unknown command %s\n", name.c_str());
    printUsage();
    return 64;
}
