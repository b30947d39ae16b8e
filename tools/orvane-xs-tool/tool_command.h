#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexlor::xs::tool {

// A wrong command line: main prints the message and the usage, and exits with 64.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The "--name value" / "-x value" options of one subcommand, and its "--name" switches that take no value.
class ToolOptions {
public:
    ToolOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& known,
                const std::vector<std::string>& switches = {});

    std::string required(const std::string& name) const;
    std::optional<std::string> optional(const std::string& name) const;
    // An integer option in [low, high], or fallback when absent.
    std::int64_t integer(const std::string& name, std::int64_t fallback, std::int64_t low, std::int64_t high) const;
    double number(const std::string& name, double fallback, double low, double high) const;
    bool has(const std::string& switchName) const { return switches_.contains(switchName); }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> switches_;
};

struct ToolCommand {
    const char* name;
    const char* usage;  // the argument synopsis after the name
    int (*run)(const std::vector<std::string>& arguments);
};

// One static instance per subcommand file puts it into the table main dispatches through.
class ToolCommandRegistration {
public:
    explicit ToolCommandRegistration(const ToolCommand& command);
};

const std::vector<ToolCommand>& toolCommands();

std::vector<std::uint8_t> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace vexlor::xs::tool
