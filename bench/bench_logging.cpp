// Cost of a log statement: disabled (level filtered out) and enabled, written
// to a file destination.
#include "logging/ks_log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A private root with a logger configuration at `level` and one file destination.
class LogBenchRoot {
public:
    // Creates a unique directory with mkdtemp, writes a logger configuration at `level`, and
    // points KESTREL_ROOT at that directory. It then resets the logger, sets the file destination,
    // and logs once so the configuration load happens before timing begins.
    explicit LogBenchRoot(const std::string& level) {
        char pattern[] = "/tmp/ks_bench_logging_XXXXXX";
        root_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "etc");
        std::filesystem::create_directories(root_ / "log");
        std::ofstream(root_ / "etc" / "ks_logger.config")
            << "log_level " << level << "\nlog_file_max_size 1024\nlog_file_max_rotate 1\n";
        ::setenv("KESTREL_ROOT", root_.c_str(), 1);
        // The reset clears logger state left by an earlier benchmark in the same process.
        KsLogStream::reset_for_tests();
        KsLogStream::set_default_loggers(KsDestination::File((root_ / "log" / "bench.log").string()));
        KS_LOG(KsLogLvl::Info) << "configured\n";  // the one-time configuration load
    }
    // The logger is reset before the directory is removed, so no destination still points into it.
    ~LogBenchRoot() {
        KsLogStream::reset_for_tests();
        // The error_code overload of remove_all keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

private:
    std::filesystem::path root_;
};

void BM_DisabledStatement(benchmark::State& state) {
    LogBenchRoot root("Info");
    const std::string text = "a value that would have been copied";
    int i = 0;
    for (auto _ : state) {
        // Debug is below the configured Info level, so this statement is filtered out.
        // ClobberMemory keeps the loop from being optimized away.
        KS_LOG(KsLogLvl::Debug) << "iteration " << ++i << ": " << text << std::endl;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledStatement);

void BM_EnabledStatementToFile(benchmark::State& state) {
    LogBenchRoot root("Info");
    const std::string text = "a value that is copied";
    int i = 0;
    // Info passes the filter, so every iteration formats a line and writes it to the file.
    // std::endl also flushes each time.
    for (auto _ : state) KS_LOG(KsLogLvl::Info) << "iteration " << ++i << ": " << text << std::endl;
}
BENCHMARK(BM_EnabledStatementToFile);

}  // namespace

BENCHMARK_MAIN();
