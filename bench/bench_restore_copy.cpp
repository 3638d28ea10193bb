// Throughput of the restore copy: dd writing a restored image onto a block
// device with several block sizes, through the page cache (the module's
// command before) and direct (its command now), and a copy of the program's
// own with large aligned buffers, against cat of the same image onto the
// same device. Then the copy phase of a four-volume restore: four dd one
// after another (as the module did) against the module's copies all at once
// (openstack_module/image_copies.h). The
// devices are loop devices over temporary files, seen as /dev/vdb..vde
// inside a private mount namespace: the program starts itself again through
// standins/devtools/run_in_devns.sh and never touches a real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "openstack_module/image_copies.h"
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
const char* const four_devices[] = {"/dev/vdb", "/dev/vdc", "/dev/vdd", "/dev/vde"};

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

// dd as the module ran it before: through the page cache, flushed at the end.
std::string cached_dd(const std::string& image, const std::string& disk, long block_mb) {
    return "dd if=" + kestrel::as_shell_word(image) + " of=" + kestrel::as_shell_word(disk) +
           " bs=" + std::to_string(block_mb) + "M conv=fsync";
}

// dd with blocks of range(0) MB, written direct (the module's command) when range(1), else through the cache.
void BM_RestoreCopy_dd(benchmark::State& state) {
    run(state, state.range(1) != 0
                   ? kestrel::openstack::restore_copy_command(image_path(), device, static_cast<unsigned>(state.range(0)))
                   : cached_dd(image_path(), device, state.range(0)));
}
// Two seconds a repetition: single copies swing with the kernel's writeback.
BENCHMARK(BM_RestoreCopy_dd)
    ->ArgsProduct({{1, 4, 5, 8, 16}, {0, 1}})
    ->ArgNames({"MB", "direct"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A copy of the program's own: aligned buffers of range(0) MiB, direct when
// range(1), the device flushed at the end. The alternative to dd it was
// measured against.
bool own_copy(const std::string& image, const std::string& disk, std::size_t buffer_bytes, bool direct,
              std::string& error) {
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    void* buffer = nullptr;
    bool ok = in >= 0 && out >= 0 && ::posix_memalign(&buffer, 4096, buffer_bytes) == 0;
    while (ok) {
        const ssize_t n = ::read(in, buffer, buffer_bytes);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    ok = ok && ::fsync(out) == 0;
    if (!ok) error = std::strerror(errno);
    std::free(buffer);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

void BM_RestoreCopy_own(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        if (!own_copy(image_path(), device, static_cast<std::size_t>(state.range(0)) << 20, state.range(1) != 0, error)) {
            state.SkipWithError(("copy failed: " + error).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_size));
}
BENCHMARK(BM_RestoreCopy_own)
    ->ArgsProduct({{4, 8, 16}, {0, 1}})
    ->ArgNames({"MiB", "direct"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_RestoreCopy_cat(benchmark::State& state) {
    run(state, "cat " + kestrel::as_shell_word(image_path()) + " > " + kestrel::as_shell_word(device));
}
BENCHMARK(BM_RestoreCopy_cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The copy phase of a four-volume restore as it was: dd of 5 MB blocks
// through the page cache, one after another.
void BM_FourVolumes_dd_in_turn(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* disk : four_devices) {
            std::string output;
            if (ks_utils_common::execute_command(cached_dd(image_path(), disk, 5), output) != 0) {
                state.SkipWithError(("copy failed: " + output).c_str());
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * image_size));
}
BENCHMARK(BM_FourVolumes_dd_in_turn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// As the module copies now: all four at once, the default 5 MB blocks.
void BM_FourVolumes_at_once(benchmark::State& state) {
    std::vector<kestrel::openstack::ImageCopy> copies;
    for (const char* disk : four_devices) copies.push_back({image_path(), disk, disk});
    for (auto _ : state) {
        if (!kestrel::openstack::copy_images("bench", copies, 0, 5)) {
            state.SkipWithError("copy failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * image_size));
}
BENCHMARK(BM_FourVolumes_at_once)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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
        for (const char* name : {"disk", "disk_c", "disk_d", "disk_e"}) {
            std::ofstream(dir / name, std::ios::binary);  // NOLINT(bugprone-unused-raii): creates the file
            fs::resize_file(dir / name, image_size);
        }
    }
    std::string command =
        kestrel::as_shell_word(std::string(KESTREL_SOURCE_DIR) + "/standins/devtools/run_in_devns.sh") + " --state " +
        kestrel::as_shell_word((dir / "state").string()) + " --disk vdb " +
        kestrel::as_shell_word((dir / "disk").string()) + " bench";
    for (const char* name : {"c", "d", "e"})
        command += std::string(" --disk vd") + name + " " +
                   kestrel::as_shell_word((dir / (std::string("disk_") + name)).string()) + " bench" + name;
    command += std::string(" -- env ") + inside_env + "=" + kestrel::as_shell_word(dir.string()) + " " +
               kestrel::as_shell_word(self);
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
