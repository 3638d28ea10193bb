// Throughput of the restore copy: the module's dd command writing a restored
// image onto a block device, against cat of the same image onto the same
// device. The device is a loop device over a temporary file, seen as
// /dev/vdb inside a private mount namespace: the program starts itself again
// through standins/devtools/run_in_devns.sh and never touches a real disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "openstack_module/restore_volumes.h"
#include "utils/process.h"
#include "utils/shell_word.h"

#ifndef KESTREL_SOURCE_DIR
#define KESTREL_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* inside_env = "KS_BENCH_RESTORE_COPY_DIR";
constexpr std::uintmax_t image_size = 64U << 20;
const char* const device = "/dev/vdb";

std::string image_path() {
    const char* dir = std::getenv(inside_env);
    return std::string(dir != nullptr ? dir : ".") + "/image";
}

void run(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        std::string output;
        if (ks_utils_common::execute_command(command, output) != 0) {
            state.SkipWithError(("copy failed: " + output).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}

void BM_RestoreCopy_dd(benchmark::State& state) {
    run(state, kestrel::openstack::restore_copy_command(image_path(), device, static_cast<unsigned>(state.range(0))));
}
// Two seconds a repetition: single copies swing with the kernel's writeback.
BENCHMARK(BM_RestoreCopy_dd)->Arg(1)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RestoreCopy_cat(benchmark::State& state) {
    run(state, "cat " + kestrel::as_shell_word(image_path()) + " > " + kestrel::as_shell_word(device));
}
BENCHMARK(BM_RestoreCopy_cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

/// Starts this program again inside the device namespace with a 64 MB image
/// and a disk of the same size; returns its exit status (77: the machine
/// cannot run the device harness).
int run_inside(const char* self, int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "ks_bench_copy_XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    {
        std::ofstream image(dir / "image", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::uintmax_t done = 0; done < image_size; done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(done / 4096 + i);
            image.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::ofstream(dir / "disk", std::ios::binary);  // NOLINT(bugprone-unused-raii): creates the file
        fs::resize_file(dir / "disk", image_size);
    }
    std::string command = kestrel::as_shell_word(std::string(KESTREL_SOURCE_DIR) + "/standins/devtools/run_in_devns.sh") +
              " --state " + kestrel::as_shell_word((dir / "state").string()) + " --disk vdb " +
              kestrel::as_shell_word((dir / "disk").string()) + " bench -- env " + inside_env + "=" +
              kestrel::as_shell_word(dir.string()) + " " + kestrel::as_shell_word(self);
    for (int i = 1; i < argc; ++i) command += " " + kestrel::as_shell_word(argv[i]);
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): quoted words
    std::error_code ec;
    fs::remove_all(dir, ec);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // 77 stays: the report script tells a skip from a pass by it.
    if (code == 77) std::cerr << "bench_restore_copy: skipped, needs root, loop devices and mount namespaces\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(inside_env)) {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return 1;
        return run_inside(self, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
