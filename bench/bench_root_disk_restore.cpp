// The root disk of an image-booted server restored as a volume
// (its bytes checked, then converted to raw with qemu-img onto the device and
// flushed), raw and qcow2, against qemu-img convert of the same file into a
// local file. The devices are loop devices over temporary files, seen as
// /dev/vdb and /dev/vdc inside a private mount namespace: the program starts
// itself again through standins/devtools/run_in_devns.sh and never touches a
// real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "openstack_api/image_transfer.h"
#include "openstack_module/disk_image_format.h"
#include "openstack_module/restore_volumes.h"
#include "utils/process.h"
#include "utils/shell_word.h"

#ifndef KESTREL_SOURCE_DIR
#define KESTREL_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* inside_env = "KS_BENCH_ROOT_DISK_DIR";
constexpr std::uintmax_t image_size = 64U << 20;
const char* const device = "/dev/vdb";
const char* const root_device = "/dev/vdc";

// KESTREL_BENCH_ROOT_DISK_MB: size of the root disk (default 64).
std::uintmax_t root_disk_size() {
    const char* mb = std::getenv("KESTREL_BENCH_ROOT_DISK_MB");
    return (mb != nullptr && std::atoi(mb) > 0 ? std::uintmax_t(std::atoi(mb)) : 64U) << 20;
}

std::string image_path() {
    const char* dir = std::getenv(inside_env);
    return std::string(dir != nullptr ? dir : ".") + "/image";
}

std::string root_image(const std::string& format) {
    const char* dir = std::getenv(inside_env);
    return std::string(dir != nullptr ? dir : ".") + "/root." + format;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The root disk as a restore writes it onto a volume: one read for the
// length and sha512 check, qemu-img convert onto the device, the flush.
// Counters: check_s and write_s of the last iteration.
void BM_RootDiskVolume(benchmark::State& state, const char* format) {
    const std::string image = root_image(format);
    double check = 0, write = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        kestrel::openstack::FileDigest digest;
        std::string error;
        if (!kestrel::openstack::file_digest(image, "sha512", digest, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        check = seconds_since(start);
        start = std::chrono::steady_clock::now();
        std::string output;
        if (ks_utils_common::execute_command(
                kestrel::openstack::convert_to_device_command(image, format, root_device), output,
                {std::chrono::seconds(0), 64U << 10}) != 0) {
            state.SkipWithError(("convert failed: " + output).c_str());
            return;
        }
        const int fd = ::open(root_device, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("flush failed");
        if (fd >= 0) ::close(fd);
        write = seconds_since(start);
    }
    state.counters["check_s"] = check;
    state.counters["write_s"] = write;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * root_disk_size()));
}
BENCHMARK_CAPTURE(BM_RootDiskVolume, raw, "raw")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_RootDiskVolume, qcow2, "qcow2")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The reference: qemu-img convert of the same file into a local raw file
// (removed first, then synced, so that the write-back is in the time).
void BM_QemuImgConvertToFile(benchmark::State& state, const char* format) {
    const std::string image = root_image(format);
    const std::string target = root_image("out");
    for (auto _ : state) {
        std::string output;
        const std::string command = "rm -f " + kestrel::as_shell_word(target) + " && qemu-img convert -f " +
                                    format + " -O raw " + kestrel::as_shell_word(image) + " " +
                                    kestrel::as_shell_word(target) + " && sync " + kestrel::as_shell_word(target);
        if (ks_utils_common::execute_command(command, output, {std::chrono::seconds(0), 64U << 10}) != 0) {
            state.SkipWithError(("convert failed: " + output).c_str());
            return;
        }
    }
    std::error_code ignored;
    fs::remove(target, ignored);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * root_disk_size()));
}
BENCHMARK_CAPTURE(BM_QemuImgConvertToFile, raw, "raw")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_QemuImgConvertToFile, qcow2, "qcow2")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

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
        // The root disk: raw, non-zero and not sparse, and its qcow2 image.
        std::ofstream root(dir / "root.raw", std::ios::binary);
        for (std::uintmax_t done = 0; done < root_disk_size(); done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<char>(1 + done / 512 + i);
            root.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        root.close();
        std::string output;
        if (ks_utils_common::execute_command("qemu-img convert -f raw -O qcow2 " +
                                                 kestrel::as_shell_word((dir / "root.raw").string()) + " " +
                                                 kestrel::as_shell_word((dir / "root.qcow2").string()),
                                             output, {std::chrono::seconds(0), 64U << 10}) != 0)
            std::cerr << "bench_root_disk_restore: qemu-img convert failed: " << output << "\n";
        std::ofstream(dir / "root_disk", std::ios::binary);  // NOLINT(bugprone-unused-raii): creates the file
        fs::resize_file(dir / "root_disk", root_disk_size());
    }
    std::string command = kestrel::as_shell_word(std::string(KESTREL_SOURCE_DIR) + "/standins/devtools/run_in_devns.sh") +
              " --state " + kestrel::as_shell_word((dir / "state").string()) + " --disk vdb " +
              kestrel::as_shell_word((dir / "disk").string()) + " bench --disk vdc " +
              kestrel::as_shell_word((dir / "root_disk").string()) + " bench-root -- env " + inside_env + "=" +
              kestrel::as_shell_word(dir.string()) + " " + kestrel::as_shell_word(self);
    for (int i = 1; i < argc; ++i) command += " " + kestrel::as_shell_word(argv[i]);
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): quoted words
    std::error_code ec;
    fs::remove_all(dir, ec);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // 77 stays: the report script tells a skip from a pass by it.
    if (code == 77) std::cerr << "bench_root_disk_restore: skipped, needs root, loop devices and mount namespaces\n";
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
