/*
 * Runs run.sh, whose path comes from XS_RUN_SCRIPT, under bash with the argument "demo" and a PATH
 * pointing only at stub scripts. The tests check how the script behaves on a first run, when its
 * packages are missing. SetUp builds the stub directory, stub adds or replaces one command, and
 * runScript captures the exit code, stdout and stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vexlor::xs {
namespace {

// A PATH of stubs: a user who is not root, no package installed, and only the tools run.sh needs before
// it installs anything.
class RunScriptFirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_ / "bin");
        // The stub ignores its arguments and prints uid 1000.
        stub("id", "echo 1000");
        // Fails every query, so each package looks uninstalled.
        stub("dpkg-query", "exit 1");
        for (const char* tool : {"dirname", "grep"}) {
            // The real tools are linked in because PATH holds only this directory.
            std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, dir_ / "bin" / tool);
        }
    }

    void stub(const std::string& name, const std::string& body) {
        const auto path = dir_ / "bin" / name;
        test::writeFileBytes(path, "#!/bin/sh\n" + body + "\n");
        // owner_all gives the execute bit the shell needs to run the stub through its /bin/sh
        // shebang.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    test::ProcessResult runScript() {
        test::ProcessOptions options;
        options.extraEnvironment = {"PATH=" + (dir_ / "bin").string()};
        return test::runProcess({"/bin/bash", XS_RUN_SCRIPT, "demo"}, options);
    }

    test::TempDir dir_;
};

// No sudo stub exists, so the script must notice that sudo is absent without trying to run it (no
// "command not found"). It then prints the apt-get command for root to run, writes nothing to
// stdout and exits with 1.
TEST_F(RunScriptFirstRun, WithoutRootOrSudoSaysWhatItNeeds) {
    const auto result = runScript();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Debian packages it needs are not installed: build-essential cmake"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("run it as root, or as a user who may use sudo, or have root install them first:\n"
                              "  apt-get install --no-install-recommends build-essential"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("command not found"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Installing"), std::string::npos) << result.err;
}

TEST_F(RunScriptFirstRun, WithSudoSaysItIsInstallingAndUsesSudo) {
    // The stub refuses, so nothing is installed and run.sh stops there.
    stub("sudo", "echo \"$@\" >> " + (dir_ / "sudo.log").string() + "; exit 1");
    const auto result = runScript();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("Installing ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("Debian packages (a few minutes): build-essential cmake"), std::string::npos);
    // The log holds only the first sudo call, which shows that the script stopped as soon as sudo
    // refused.
    EXPECT_EQ(test::readFileBytes(dir_ / "sudo.log"), "apt-get update -qq\n");
}

}  // namespace
}  // namespace vexlor::xs
