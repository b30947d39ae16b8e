/*
 * Turns a subcommand's argument list into named option values and valueless switches, checks typed
 * values against ranges, keeps the table of subcommands, and reads or writes whole binary files. A
 * ToolOptions is built once from the arguments, and the constructor rejects unknown, repeated or
 * valueless options with UsageError. After that, required, optional, integer and number only look
 * names up in values_, and has looks in switches_. Static ToolCommandRegistration objects in other
 * files push into registry(), and toolCommands() later hands main that same vector.
 */
#include "tool_command.h"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace vexlor::xs::tool {
namespace {

// The function-local static is built on first call, so registrations running from static objects
// in other files find it ready whatever their initialization order.
std::vector<ToolCommand>& registry() {
    static std::vector<ToolCommand> commands;
    return commands;
}

}  // namespace

ToolOptions::ToolOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& known,
                         const std::vector<std::string>& switches) {
    std::size_t index = 0;
    while (index < arguments.size()) {
        const std::string& name = arguments[index];
        // Switches are tested before known options, so a name in both lists is a switch and never
        // takes the next argument as its value.
        if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
            if (!switches_.insert(name).second) {
                throw UsageError("option " + name + " given twice");
            }
            index += 1;
            continue;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            throw UsageError("unknown option " + name);
        }
        // For example, arguments {"--out"} gives index 0 and size 1, so 0 + 1 >= 1 throws.
        if (index + 1 >= arguments.size()) {
            throw UsageError("option " + name + " needs a value");
        }
        if (!values_.emplace(name, arguments[index + 1]).second) {
            throw UsageError("option " + name + " given twice");
        }
        index += 2;
    }
}

std::string ToolOptions::required(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
        throw UsageError("missing option " + name);
    }
    return found->second;
}

std::optional<std::string> ToolOptions::optional(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::int64_t ToolOptions::integer(const std::string& name, std::int64_t fallback, std::int64_t low,
                                  std::int64_t high) const {
    const auto text = optional(name);
    if (!text) {
        return fallback;
    }
    std::int64_t value = 0;
    // from_chars takes no leading '+' or spaces and reports errc::result_out_of_range past int64.
    // The end test rejects trailing text: "12x" parses 12 but stops at 'x'.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size() || value < low || value > high) {
        throw UsageError("option " + name + " needs an integer from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

double ToolOptions::number(const std::string& name, double fallback, double low, double high) const {
    const auto text = optional(name);
    if (!text) {
        return fallback;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Written as a negated range test so NaN, which from_chars accepts as "nan", fails every
    // comparison and is rejected.
    if (error != std::errc{} || end != text->data() + text->size() || !(value >= low && value <= high)) {
        throw UsageError("option " + name + " needs a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return value;
}

ToolCommandRegistration::ToolCommandRegistration(const ToolCommand& command) { registry().push_back(command); }

const std::vector<ToolCommand>& toolCommands() { return registry(); }

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::ifstream input(path, std::ios::binary | std::ios::ate);
    if (!input) {
        throw std::runtime_error("cannot open " + path);
    }
    // Opening with ate puts the position at the end, so tellg is the file size before seeking back
    // to 0.
    const std::streamoff size = input.tellg();
    input.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // An empty file skips the read and returns an empty vector.
    if (size > 0 && !input.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

void writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // close flushes first, and a failed open, write or flush all leave the stream failed, so the
    // one check below catches each of them.
    output.close();
    if (!output) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace vexlor::xs::tool
