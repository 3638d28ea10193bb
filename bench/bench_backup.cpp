// Cost of the module's own work in a backup of a server with three volumes
// against the fake cloud: preparation (snapshots, copies, attachments, device
// search, configuration files) and release. The one-second polls the design
// prescribes are counted, not slept, so the times are the module's overhead
// beyond those waits; "prescribed_waits_s" reports how many seconds of
// waiting a real run adds on top.
//
// The waits of preparation alone, for servers of 1, 4 and 8 volumes whose
// copies take `creation_polls` polls to be made: "polls" is the seconds a
// real run waits, "polls_per_NK" those seconds over the sequential sum of the
// creations (volumes x creation_polls).
//
// The copies must show up as block devices, so the benchmark re-runs itself
// inside standins/devtools/run_in_devns.sh (root, loop devices, a private
// mount namespace; nothing touches a real disk). It exits with a message when
// that is not possible here (exit status 77, as the harness gives it).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/poll_wait.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int volume_count = 3;
constexpr int max_volume_count = 8;  // device nodes the harness makes
constexpr int creation_polls = 10;  // reads a new volume shows "creating"
constexpr const char* inside_marker = "KESTREL_BENCH_IN_DEVNS";

std::string state_dir() {
    const char* dir = std::getenv("KESTREL_DEVTOOLS_STATE");
    return dir != nullptr ? dir : "";
}

// Lists each copy attached to the Kestrel VM for lsblk/udevadm, as the proxy
// VM's kernel would.
void list_attached(kestrel_test::FakeCloud& cloud, std::set<std::string>& listed) {
    const auto state = cloud.control("GET", "/_fake/state");
    for (const auto& a : state.at("attachments").as_array()) {
        if (!a.at("kestrel_vm").as_bool()) continue;
        const std::string device(a.at("device").as_string());
        const std::string name = device.substr(device.rfind('/') + 1);
        if (name == "vda" || listed.count(name)) continue;
        std::ofstream(fs::path(state_dir()) / "devices", std::ios::app)
            << name << '\t' << std::string(a.at("volume_id").as_string()).substr(0, 20) << "\tdisk\t1G\n";
        listed.insert(name);
    }
}

/// Seeds a stopped server "bench" with `count` volumes of 1 GB; returns its id.
std::string seed_server(kestrel_test::FakeCloud& cloud, int count) {
    boost::json::array volumes;
    for (int i = 0; i < count; ++i) volumes.push_back(boost::json::object{{"size", 1}});
    const auto seeded = cloud.control(
        "POST", "/_fake/seed",
        boost::json::serialize(boost::json::object{
            {"servers", boost::json::array{boost::json::object{{"name", "bench"}, {"status", "SHUTOFF"},
                                                               {"volumes", volumes}}}}}));
    return std::string(seeded.at("servers").at(0).as_string());
}

/// A module set for a full backup of `server` into an empty `tmp`, with no
/// copy listed as a device yet.
std::unique_ptr<KsModuleOpenstack> fresh_module(kestrel_test::FakeCloud& cloud, const std::string& server,
                                                const fs::path& tmp, const std::string& archive_name,
                                                std::set<std::string>& listed) {
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::remove(fs::path(state_dir()) / "devices");
    listed.clear();
    auto module = std::make_unique<KsModuleOpenstack>(KsModuleOptions{});
    module->options.backup_type = 1;
    module->options.resource = server;
    module->options.tmp_operation_directory = tmp.string();
    module->options.archive_name = archive_name;
    module->config = cloud.make_conf();
    fs::create_directories(module->snapshot_directory_path());
    return module;
}

void BM_BackupThreeVolumes(benchmark::State& state) {
    KsLogStream::read_config_ = false;  // no logger file: only errors, so the output stays the report
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    kestrel_test::FakeCloud cloud;
    cloud.config(R"({"transition_polls": 1})");
    const std::string server = seed_server(cloud, volume_count);
    const fs::path tmp = fs::temp_directory_path() / ("ks_bench_backup_" + std::to_string(::getpid()));

    std::atomic<long> polls{0};
    std::set<std::string> listed;
    // Every poll interval: count it, and let the cloud's state move on (the
    // device list is what the kernel would show by then).
    const auto previous = kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds interval) {
        polls += interval.count() / 1000;
        list_attached(cloud, listed);
    });
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto module = fresh_module(cloud, server, tmp, "bench" + std::to_string(++run), listed);
        state.ResumeTiming();

        if (!module->prepare_resource_before_backup(false)) state.SkipWithError("preparation failed");
        if (!module->release_resource_after_backup()) state.SkipWithError("release failed");
    }
    kestrel::PollWait::set_sleeper(previous);
    state.counters["prescribed_waits_s"] =
        benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
    fs::remove_all(tmp);
}
BENCHMARK(BM_BackupThreeVolumes)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);

void BM_PreparationWaits(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    KsLogStream::read_config_ = false;
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    kestrel_test::FakeCloud cloud;
    // Every other transition shows at the first read: the polls are the copies'.
    cloud.config(R"({"transition_polls": 0, "volume_creation_polls": )" + std::to_string(creation_polls) + "}");
    const std::string server = seed_server(cloud, count);
    const fs::path tmp = fs::temp_directory_path() / ("ks_bench_waits_" + std::to_string(::getpid()));

    long polls = 0;
    bool preparing = false;
    std::set<std::string> listed;
    const auto previous = kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds interval) {
        if (preparing) polls += interval.count() / 1000;
        list_attached(cloud, listed);
    });
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto module = fresh_module(cloud, server, tmp, "waits" + std::to_string(++run), listed);
        preparing = true;
        state.ResumeTiming();

        const bool prepared = module->prepare_resource_before_backup(false);

        state.PauseTiming();
        preparing = false;
        if (!prepared) state.SkipWithError("preparation failed");
        if (!module->release_resource_after_backup()) state.SkipWithError("release failed");
        state.ResumeTiming();
    }
    kestrel::PollWait::set_sleeper(previous);
    state.counters["polls"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
    state.counters["polls_per_NK"] = benchmark::Counter(static_cast<double>(polls) / (count * creation_polls),
                                                        benchmark::Counter::kAvgIterations);
    fs::remove_all(tmp);
}
BENCHMARK(BM_PreparationWaits)
    ->Arg(1)
    ->Arg(4)
    ->Arg(max_volume_count)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// The snapshot window of a volume-backed server of 1, 4 and 8 volumes, each
// volume by itself against one createImage for all: preparation time,
// requests of the whole preparation ("requests") and of the window, from the
// first request that takes a disk to the last snapshot status read
// ("window_requests"), and the prescribed seconds of waiting inside it
// ("window_polls"). Every transition takes one poll.
void BM_SnapshotWindow(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const bool one_moment = state.range(1) != 0;
    KsLogStream::read_config_ = false;
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    kestrel_test::FakeCloud cloud;
    cloud.config(R"({"transition_polls": 1})");
    const std::string server = seed_server(cloud, count);
    const fs::path tmp = fs::temp_directory_path() / ("ks_bench_window_" + std::to_string(::getpid()));

    const auto is = [](const boost::json::value& entry, const char* method, const std::string& part) {
        return entry.at("method").as_string() == method &&
               std::string(entry.at("path").as_string()).find(part) != std::string::npos;
    };
    const auto copying = [&](const boost::json::array& log) {
        return std::any_of(log.begin(), log.end(), [&](const auto& e) { return is(e, "POST", "/volumes"); });
    };
    long window_polls = 0;
    long requests = 0;
    long window_requests = 0;
    bool preparing = false;
    std::set<std::string> listed;
    const auto previous = kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds interval) {
        if (preparing && !copying(cloud.requests())) window_polls += interval.count() / 1000;
        list_attached(cloud, listed);
    });
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto module = fresh_module(cloud, server, tmp, "window" + std::to_string(++run), listed);
        module->config.snapshot_consistency = one_moment ? kestrel::openstack::SnapshotConsistency::automatic
                                                         : kestrel::openstack::SnapshotConsistency::per_volume;
        cloud.control("DELETE", "/_fake/requests");
        preparing = true;
        state.ResumeTiming();

        const bool prepared = module->prepare_resource_before_backup(false);

        state.PauseTiming();
        preparing = false;
        const auto log = cloud.requests();
        requests += static_cast<long>(log.size());
        long first = -1;
        long last = -1;
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (is(log[i], "POST", "/volumes")) break;
            if (first < 0 && (is(log[i], "POST", "/action") || is(log[i], "POST", "/snapshots"))) first = static_cast<long>(i);
            if (first >= 0 && is(log[i], "GET", "/snapshots/")) last = static_cast<long>(i);
        }
        if (first >= 0 && last >= first) window_requests += last - first + 1;
        if (!prepared) state.SkipWithError("preparation failed");
        if (!module->release_resource_after_backup()) state.SkipWithError("release failed");
        state.ResumeTiming();
    }
    kestrel::PollWait::set_sleeper(previous);
    const auto average = [](long total) {
        return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
    };
    state.counters["requests"] = average(requests);
    state.counters["window_requests"] = average(window_requests);
    state.counters["window_polls"] = average(window_polls);
    fs::remove_all(tmp);
}
BENCHMARK(BM_SnapshotWindow)
    ->ArgsProduct({{1, 4, max_volume_count}, {0, 1}})
    ->ArgNames({"volumes", "one_moment"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The guest-agent freeze of a running server booted from an image with 1, 4
// and 8 volumes (virsh stand-in, fake cloud, every transition one poll):
// "window_ms" is from the freeze's answer to the thaw's request with the
// polls counted, not slept; "window_polls" the seconds of polling inside it,
// which a real run adds; "window_requests" the API requests inside it.
void BM_FreezeWindow(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    KsLogStream::read_config_ = false;
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    const fs::path work = fs::temp_directory_path() / ("ks_bench_freeze_" + std::to_string(::getpid()));
    fs::create_directories(work / "bin");
    fs::create_directories(work / "agent");
    fs::copy_file(KESTREL_SOURCE_DIR "/standins/virsh/virsh", work / "bin/virsh");
    std::ofstream(work / "bin/ssh") << "#!/bin/sh\nexit 0\n";
    fs::permissions(work / "bin/ssh", fs::perms::owner_all);
    std::ofstream(work / "root_disk", std::ios::binary) << std::string(65536, 'r');
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", ((work / "bin").string() + ":" + old_path).c_str(), 1);
    ::setenv("KS_VIRSH_STATE", (work / "agent").c_str(), 1);

    kestrel_test::FakeCloud cloud;
    cloud.config(R"({"transition_polls": 1})");
    std::ofstream(work / "agent/config.json")
        << boost::json::serialize(boost::json::object{{"cloud", cloud.http_base()}});
    const std::string image(cloud.control("GET", "/_fake/state").at("images").at(0).at("id").as_string());
    boost::json::array volumes;
    for (int i = 0; i < count; ++i) volumes.push_back(boost::json::object{{"size", 1}});
    const auto seeded = cloud.control(
        "POST", "/_fake/seed",
        boost::json::serialize(boost::json::object{
            {"servers", boost::json::array{boost::json::object{{"name", "bench"},
                                                               {"status", "ACTIVE"},
                                                               {"image", image},
                                                               {"root_disk_file", (work / "root_disk").string()},
                                                               {"volumes", volumes}}}}}));
    const std::string server(seeded.at("servers").at(0).as_string());
    const fs::path tmp = work / "op";
    std::set<std::string> listed;
    KsModuleOpenstack* current = nullptr;
    long window_polls = 0;
    double window_ms = 0;
    long window_requests = 0;
    const auto previous = kestrel::PollWait::set_sleeper([&](std::chrono::milliseconds interval) {
        if (current != nullptr && current->guest_freeze.asked()) window_polls += interval.count() / 1000;
        list_attached(cloud, listed);
    });
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto module = fresh_module(cloud, server, tmp, "freeze" + std::to_string(++run), listed);
        current = module.get();
        state.ResumeTiming();
        const bool prepared = module->prepare_resource_before_backup(false);
        state.PauseTiming();
        if (!prepared) state.SkipWithError("preparation failed");
        window_ms += static_cast<double>(module->guest_freeze.window().count());
        if (!module->release_resource_after_backup()) state.SkipWithError("release failed");
        current = nullptr;
        state.ResumeTiming();
    }
    kestrel::PollWait::set_sleeper(previous);
    const auto final_state = cloud.control("GET", "/_fake/state");
    for (const auto& s : final_state.at("servers").as_array()) {
        if (s.at("id").as_string() != server) continue;
        const auto& marks = s.at("agent_marks").as_array();
        for (std::size_t i = 0; i + 1 < marks.size(); i += 2)
            window_requests += marks[i + 1].at("at").as_int64() - marks[i].at("at").as_int64();
    }
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("KS_VIRSH_STATE");
    const auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["window_ms"] = average(window_ms);
    state.counters["window_polls"] = average(static_cast<double>(window_polls));
    state.counters["window_requests"] = average(static_cast<double>(window_requests));
    fs::remove_all(work);
}
BENCHMARK(BM_FreezeWindow)
    ->Arg(1)
    ->Arg(4)
    ->Arg(max_volume_count)
    ->ArgName("volumes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A server booted from an image with no data volume, whose root disk is
// KESTREL_BENCH_ROOT_DISK_MB MB (default 64) of non-zero bytes: prepare (the
// fake's createImage copy, the download with its hash check) and release
// (the temporary image deleted), then a read of the downloaded file as the
// archiver's stand-in. References measured on the same bytes: `cat` into a
// file and `sha512sum`. Peak RSS is this process's, in which the module runs.
std::uint64_t root_disk_mb() {
    const char* text = std::getenv("KESTREL_BENCH_ROOT_DISK_MB");
    const long mb = text != nullptr ? std::atol(text) : 0;
    return mb > 0 ? static_cast<std::uint64_t>(mb) : 64;
}

double timed_shell(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uintmax_t allocated_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
    return total;
}

void BM_RootDiskBackup(benchmark::State& state) {
    KsLogStream::read_config_ = false;
    KsLogStream::set_global_log_level(KsLogLvl::Error);
    const std::uint64_t mb = root_disk_mb();
    const fs::path work = fs::temp_directory_path() / ("ks_bench_root_disk_" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path disk = work / "root_disk";
    {
        // Random-ish and never sparse: a 1 MiB block of a PRNG, each copy tagged.
        std::vector<std::uint64_t> block(std::size_t{1} << 17);
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (auto& word : block) word = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
        std::ofstream out(disk, std::ios::binary);
        for (std::uint64_t i = 0; i < mb; ++i) {
            block[0] = i;
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    kestrel_test::FakeCloud cloud;
    cloud.config(R"({"transition_polls": 0})");
    const auto fake_state = cloud.control("GET", "/_fake/state");
    const std::string image(fake_state.at("images").at(0).at("id").as_string());
    const auto seeded = cloud.control(
        "POST", "/_fake/seed",
        boost::json::serialize(boost::json::object{
            {"servers", boost::json::array{boost::json::object{{"name", "img"},
                                                               {"status", "SHUTOFF"},
                                                               {"image", image},
                                                               {"root_disk_file", disk.string()},
                                                               {"volumes", boost::json::array{}}}}}}));
    const std::string server(seeded.at("servers").at(0).as_string());
    // The fake copies the disk in the background: a short real sleep per poll
    // keeps a large copy within the wait's poll budget.
    const auto previous = kestrel::PollWait::set_sleeper(
        [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    const fs::path tmp = work / "op";
    std::set<std::string> listed;
    double prepare_s = 0, archive_s = 0, used = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "root" + std::to_string(++run);
        auto module = fresh_module(cloud, server, tmp, name, listed);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!module->prepare_resource_before_backup(false)) state.SkipWithError("preparation failed");
        prepare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        used = static_cast<double>(allocated_bytes(tmp));
        const double read = timed_shell("cat '" + (tmp / (name + ".root_disk")).string() + "' > /dev/null");
        if (read < 0) state.SkipWithError("the downloaded root disk is missing");
        archive_s += read;
        if (!module->release_resource_after_backup()) state.SkipWithError("release failed");
    }
    kestrel::PollWait::set_sleeper(previous);
    fs::remove_all(tmp);
    const double n = static_cast<double>(state.iterations());
    const double cat_s = timed_shell("cat '" + disk.string() + "' > '" + (work / "cat_copy").string() + "' && sync");
    fs::remove(work / "cat_copy");
    const double sha_s = timed_shell("sha512sum '" + disk.string() + "' > /dev/null");
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["root_disk_MB"] = static_cast<double>(mb);
    state.counters["prepare_s"] = prepare_s / n;
    state.counters["archiver_read_s"] = archive_s / n;
    state.counters["op_dir_MB"] = used / (1 << 20);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    state.counters["cat_s"] = cat_s;
    state.counters["sha512sum_s"] = sha_s;
    state.counters["prepare_per_cat_plus_sha"] = prepare_s / n / (cat_s + sha_s);
    state.SetBytesProcessed(static_cast<std::int64_t>(mb << 20) * state.iterations());
    fs::remove_all(work);
}
BENCHMARK(BM_RootDiskBackup)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(inside_marker) == nullptr) {
        // Re-run inside the device namespace with a device node per copy.
        const fs::path work = fs::temp_directory_path() / ("ks_bench_devns_" + std::to_string(::getpid()));
        fs::create_directories(work / "state");
        std::vector<std::string> args{fs::path(KESTREL_SOURCE_DIR "/standins/devtools/run_in_devns.sh").string(),
                                      "--state", (work / "state").string()};
        for (int i = 0; i < max_volume_count; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            const fs::path file = work / (name + ".img");
            std::ofstream(file) << std::string(std::size_t{64} * 1024, char('a' + i));
            args.insert(args.end(), {"--disk", name, file.string(), ""});
        }
        args.push_back("--");
        args.push_back(fs::canonical("/proc/self/exe").string());
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> exec_args;
        exec_args.reserve(args.size() + 1);
        for (auto& a : args) exec_args.push_back(a.data());
        exec_args.push_back(nullptr);
        ::setenv(inside_marker, "1", 1);
        // Waited for, not exec'd: the images and state go away afterwards.
        pid_t pid = -1;
        int status = 0;
        const bool started = ::posix_spawn(&pid, exec_args[0], nullptr, nullptr, exec_args.data(), environ) == 0;
        if (started) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::error_code ignored;
        fs::remove_all(work, ignored);
        if (!started) {
            std::cerr << "bench_backup: cannot start the device harness\n";
            return 1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
