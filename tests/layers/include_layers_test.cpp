/*
 * Enforces the include layering of the source tree. It reads src/layers.txt into two lists:
 * per-folder or per-file rows of the folders each may include, and header-prefix rows naming which
 * folders may include matching system headers. It then scans every .h and .cpp under the source
 * root for include lines and checks them against the table. One test requires a row for each
 * folder that holds sources. Another checks quoted includes that cross folders, and the third
 * checks angle-bracket includes against the header prefixes. Each test rereads the table and
 * rescans the tree from disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vexlor::xs {
namespace {

namespace fs = std::filesystem;

// XS_SOURCE_ROOT is set at build time and points at the tree the messages call src/.
const fs::path sourceRoot{XS_SOURCE_ROOT};

struct LayerTable {
    // A key that names a file overrides its folder's row when quoted includes are checked.
    std::map<std::string, std::set<std::string>> allowed;                // folder or file -> folders it may include
    // Kept in file order. An include that matches several prefixes is checked against each of
    // them.
    std::vector<std::pair<std::string, std::set<std::string>>> headers;  // header prefix -> folders
};

// Splits on whitespace and collapses duplicates. Empty text gives an empty set, meaning no other
// folder may be included.
std::set<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> result;
    for (std::string word; in >> word;) result.insert(word);
    return result;
}

// Blank lines and lines starting with '#' are skipped. Lines before "[headers]" are "key: folders"
// rows, and lines after it are "prefix: folders" rows. The key is taken verbatim up to the first
// colon, so a space before the colon becomes part of the key.
LayerTable readTable() {
    std::ifstream in(sourceRoot / "layers.txt");
    // EXPECT rather than ASSERT, so a missing file yields an empty table and the tests also report
    // every unmatched folder.
    EXPECT_TRUE(in) << "src/layers.txt is missing";
    LayerTable table;
    bool headers = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Every line after this marker is read as a header row; there is no way back to folder
        // rows.
        if (line == "[headers]") {
            headers = true;
            continue;
        }
        const std::size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << "malformed line: " << line;
        // A line without a colon is reported and then skipped.
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (headers) {
            table.headers.emplace_back(key, words(line.substr(colon + 1)));
        } else {
            // If a key repeats, the last row wins here, whereas header rows are all kept.
            table.allowed[key] = words(line.substr(colon + 1));
        }
    }
    return table;
}

struct Include {
    std::string file;  // relative to src/
    int line = 0;
    std::string target;
    bool system = false;
};

std::vector<Include> sourceIncludes() {
    // Matches only when '#' is the first non-blank character, so includes inside comments are not
    // seen. For #include "a/b.h", group 1 is the quote and group 2 is "a/b.h".
    const std::regex directive(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Include> result;
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
        const std::string extension = entry.path().extension().string();
        // Only .h and .cpp files are scanned; any other extension is ignored.
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
        std::ifstream in(entry.path());
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            std::smatch match;
            if (std::regex_search(line, match, directive)) {
                // Stored relative to src/ with forward slashes so that it matches the table's keys
                // on any platform.
                result.push_back({fs::relative(entry.path(), sourceRoot).generic_string(), number, match[2].str(),
                                  match[1].str() == "<"});
            }
        }
    }
    return result;
}

// "platform/clock.h" gives "platform"; a bare name such as "clock.h" gives an empty folder.
std::string folderOf(const std::string& path) { return fs::path(path).parent_path().generic_string(); }

// A folder needs a row only if it directly holds a .h or .cpp file. The root itself is not yielded
// by the iterator, so it is not checked.
TEST(IncludeLayers, EveryFolderHasARow) {
    const LayerTable table = readTable();
    for (const auto& entry : fs::recursive_directory_iterator(sourceRoot)) {
        if (!entry.is_directory()) continue;
        bool hasSource = false;
        for (const auto& file : fs::directory_iterator(entry.path())) {
            const std::string extension = file.path().extension().string();
            hasSource = hasSource || extension == ".h" || extension == ".cpp";
        }
        const std::string folder = fs::relative(entry.path(), sourceRoot).generic_string();
        if (hasSource) {
            EXPECT_TRUE(table.allowed.contains(folder)) << "src/layers.txt has no line for " << folder;
        }
    }
}

// Quoted targets are taken as paths under src/, not relative to the including file.
TEST(IncludeLayers, ProjectIncludesFollowTheTable) {
    const LayerTable table = readTable();
    for (const Include& include : sourceIncludes()) {
        if (include.system) continue;
        const std::string from = folderOf(include.file);
        const std::string to = folderOf(include.target);
        // Includes within the same folder are always allowed.
        if (to == from) continue;
        // A row for the exact file takes precedence over its folder's row.
        const auto row =
            table.allowed.contains(include.file) ? table.allowed.find(include.file) : table.allowed.find(from);
        // The first folder without a row ends the whole test.
        ASSERT_NE(row, table.allowed.end()) << "src/layers.txt has no line for " << from;
        EXPECT_TRUE(row->second.contains(to))
            << "src/" << include.file << ":" << include.line << " includes \"" << include.target << "\", but "
            << row->first << " does not build on " << to;
    }
}

TEST(IncludeLayers, PlatformHeadersStayInTheirLayer) {
    const LayerTable table = readTable();
    for (const Include& include : sourceIncludes()) {
        if (!include.system) continue;
        const std::string from = folderOf(include.file);
        for (const auto& [prefix, folders] : table.headers) {
            // rfind at position 0 is a starts-with test. For example, a prefix sys/ would match
            // <sys/socket.h>.
            if (include.target.rfind(prefix, 0) == 0) {
                EXPECT_TRUE(folders.contains(from)) << "src/" << include.file << ":" << include.line << " includes <"
                                                    << include.target << ">, which belongs under " << *folders.begin();
            }
        }
    }
}

}  // namespace
}  // namespace vexlor::xs
