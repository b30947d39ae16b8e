// verify-av over a 1 GiB AV packet file, timed as a whole process beside a plain copy of the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire_streams.h"

// Declared so that posix_spawnp passes this process's environment to each command.
extern char** environ;

namespace vexlor::xs {
namespace {

// 1 << 30 is 1,073,741,824 bytes, the least size the input reaches.
constexpr std::size_t fileBytes = std::size_t{1} << 30;

// Owns a temporary directory with the generated input and an output path that each command
// overwrites. The directory and its contents are removed on destruction.
class BenchFiles {
public:
    BenchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "xs-wire-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create the benchmark directory");
        }
        directory_ = pattern;
        // 1 MB pictures at 25 fps with their 10 ms audio blocks, written in slices to keep memory small.
        std::ofstream out(input(), std::ios::binary);
        std::uint64_t sequence = 1;
        // tellp is checked only after each picture and its audio blocks, so the file can exceed 1
        // GiB by up to one group. That is why the byte count uses the actual file size.
        for (std::uint64_t index = 0; static_cast<std::size_t>(out.tellp()) < fileBytes; ++index) {
            // The payload is sized so that each video packet, header included, is 1,000,000 bytes.
            const auto video = encodeAvPacket(bench::videoPacket(sequence++, index, 1'000'000 - avPacketHeaderBytes));
            out.write(reinterpret_cast<const char*>(video.data()), static_cast<std::streamsize>(video.size()));
            for (std::uint64_t block = 0; block < 4; ++block) {
                // The audio argument advances by 480 per block and keeps counting across pictures.
                const auto audio = encodeAvPacket(test::audioPacket(sequence++, (index * 4 + block) * 480));
                out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
            }
        }
    }
    ~BenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    std::filesystem::path input() const { return directory_ / "input.vxav"; }
    std::filesystem::path output() const { return directory_ / "output.vxav"; }

private:
    std::filesystem::path directory_;
};

// The first call writes the 1 GiB input. BM_VerifyAv1GiB makes that call while building its
// command, so generation happens before its timed loop.
BenchFiles& files() {
    static BenchFiles instance;
    return instance;
}

// posix_spawnp searches PATH, so a bare "cp" resolves. Stdout is discarded. The result is -1 when
// spawning fails or the child does not exit normally.
int runQuietly(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void runFileBenchmark(benchmark::State& state, const std::vector<std::string>& command) {
    const auto size = std::filesystem::file_size(files().input());
    for (auto _ : state) {
        if (runQuietly(command) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
    }
    // Both benchmarks report iterations times the same input size, so their rates compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_VerifyAv1GiB(benchmark::State& state) {
    // verify-av reads the input and writes its roundtrip file to the shared output path.
    runFileBenchmark(state, {XS_WORKER_BINARY, "verify-av", "--input-file", files().input().string(),
                             "--roundtrip-file", files().output().string()});
}
BENCHMARK(BM_VerifyAv1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainCopy1GiB(benchmark::State& state) {
    runFileBenchmark(state, {"cp", files().input().string(), files().output().string()});
}
BENCHMARK(BM_PlainCopy1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexlor::xs

BENCHMARK_MAIN();
