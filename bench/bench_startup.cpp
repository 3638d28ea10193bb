// Start-up cost of a capability query: the whole program run for
// "--version" and for "-1" (is a full backup supported?), against /bin/true
// as the price of starting any process here. One iteration is one process,
// so the median over repetitions is the median of single runs; repetitions
// of the three cases can be interleaved (--benchmark_enable_random_interleaving)
// so that the ratio to /bin/true sees the same machine load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

#ifndef KESTREL_MODULE_PROGRAM
#error "KESTREL_MODULE_PROGRAM must name the built ks_module_openstack"
#endif

namespace {

/// Runs `args` with standard output to /dev/null, as the client agent's
/// reading does not count here; adds the process's user and system time to
/// `cpu_s`. Returns the exit code, or -1 when the process did not start or
/// ended by a signal.
int run_process(const std::vector<std::string>& args, double& cpu_s, std::string& error) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = args[0] + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            error = std::string("wait4: ") + std::strerror(errno);
            return -1;
        }
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpu_s += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (!WIFEXITED(status)) {
        error = args[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

// Wall time is the figure asked for; "process_cpu_s" (the started process's
// own CPU time, which the benchmark's CPU column does not see) is steadier
// on a busy machine.
void BM_Start(benchmark::State& state, std::vector<std::string> args) {
    std::string error;
    double cpu_s = 0;
    for (auto _ : state) {
        const int code = run_process(args, cpu_s, error);
        if (code != 0) {
            state.SkipWithError((error.empty() ? args[0] + " exited with " + std::to_string(code) : error).c_str());
            return;
        }
    }
    state.counters["process_cpu_s"] = benchmark::Counter(cpu_s, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_Start, true, std::vector<std::string>{"/bin/true"})
    ->Iterations(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Start, version, std::vector<std::string>{KESTREL_MODULE_PROGRAM, "--version"})
    ->Iterations(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Start, full_query, std::vector<std::string>{KESTREL_MODULE_PROGRAM, "-1"})
    ->Iterations(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The program logs to <root>/log: a private root keeps the runs off the
    // installed tree and gives each run the same (empty) logger setup.
    char pattern[] = "/tmp/ks_bench_startup_XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root == nullptr) return 1;
    std::filesystem::create_directories(std::filesystem::path(root) / "log");
    ::setenv("KESTREL_ROOT", root, 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
