// A running server booted from an image, with volumes: the backup freezes
// the guest's file systems through its agent (the virsh stand-in, which
// reports to the fake cloud), asks for the volume snapshots and the root
// disk's image, waits for them, and thaws, on every way out. The counter
// guest writes nothing while frozen, so copies taken inside the window agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

class OneMomentFreezeProgram : public OpenstackBackupProgram {
protected:
    void SetUp() override {
        OpenstackBackupProgram::SetUp();
        if (IsSkipped()) return;
        tools_ = root_ / "tools";
        agent_ = root_ / "virsh";
        fs::create_directories(tools_);
        fs::create_directories(agent_);
        fs::copy_file(fs::path(KESTREL_SOURCE_DIR) / "standins/virsh/virsh", tools_ / "virsh");
        // The hypervisor's login: virsh's own ssh is the stand-in's business.
        std::ofstream(tools_ / "ssh") << "#!/bin/sh\nexit 0\n";
        fs::permissions(tools_ / "ssh", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        extra_env_["PATH"] = tools_.string() + ":" + (path ? path : "/usr/bin:/bin");
        extra_env_["KS_VIRSH_STATE"] = agent_.string();
        agent_config({});
        conf("");
        std::ofstream(root_ / "root_disk", std::ios::binary) << std::string(65536, 'r');
    }

    /// The virsh stand-in's behaviour: `extra` with the cloud to report to.
    void agent_config(boost::json::object extra) {
        extra["cloud"] = cloud_->http_base();
        std::ofstream(agent_ / "config.json") << boost::json::serialize(extra);
    }
    void conf(const std::string& extra) {
        write_module_conf("image_url " + cloud_->http_base() + "/image\nscript_transport virsh\n" + extra);
    }

    /// A running counter guest booted from the seeded image, with `volumes`
    /// volumes whose copies show as vdb, ...; each copy's disk gets
    /// "count=N" of the data it was made from once it shows attached.
    std::string seed_guest(int volumes) {
        const std::string image(state().at("images").at(0).at("id").as_string());
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(boost::json::object{{"size", 1}});
        const boost::json::object server{{"name", "db"},          {"status", "ACTIVE"},
                                         {"counter_guest", true}, {"image", image},
                                         {"root_disk_file", (root_ / "root_disk").string()},
                                         {"volumes", list}};
        return seed_counter_server(server, volumes);
    }

    std::vector<std::string> run_args(const std::string& server, const std::string& name,
                                      const std::string& extra = "") const {
        std::vector<std::string> args{"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name};
        if (!extra.empty()) {
            args.emplace_back("-e");
            args.push_back(extra);
        }
        return args;
    }

    /// The agent commands virsh was asked for, in order ("guest-exec" with
    /// its path), or only the freeze commands.
    std::vector<std::string> agent_calls(bool freeze_only = true) const {
        std::vector<std::string> calls;
        std::ifstream in(agent_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto call = boost::json::parse(line);
            const auto& request = call.at("request");
            if (!request.is_object()) continue;
            std::string name(request.at("execute").as_string());
            if (name == "guest-exec")
                name += " " + std::string(request.at("arguments").at("path").as_string());
            if (name != "guest-exec-status" && (!freeze_only || name.starts_with("guest-fsfreeze")))
                calls.push_back(name);
        }
        return calls;
    }

    static std::size_t count(const std::vector<std::string>& calls, const std::string& name) {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }

    /// The server's agent events as the fake cloud saw them.
    static boost::json::array agent_marks(const std::string& server) {
        const auto current = state();
        for (const auto& s : current.at("servers").as_array())
            if (s.at("id").as_string() == server) {
                const auto* marks = s.as_object().if_contains("agent_marks");
                return marks != nullptr ? marks->as_array() : boost::json::array{};
            }
        return {};
    }

    /// Indexes in the request log of the requests that take a disk.
    static std::vector<long> taking_requests(const boost::json::array& log) {
        std::vector<long> found;
        for (std::size_t i = 0; i < log.size(); ++i) {
            const std::string path(log[i].at("path").as_string());
            if (log[i].at("method").as_string() == "POST" && (path.ends_with("/snapshots") || path.ends_with("/action")))
                found.push_back(static_cast<long>(i));
        }
        return found;
    }

    std::vector<std::string> archived_counts(const std::string& name, std::string& record) const {
        std::vector<std::string> counts;
        for (const auto& [entry, bytes] : kestrel_test::archive_entries(root_ / "work" / (name + ".ksfd"))) {
            if (bytes.starts_with("count=")) counts.push_back(bytes.substr(0, bytes.find('\n')));
            if (bytes.find("serialization::archive") != std::string::npos && entry.find("vd") == std::string::npos &&
                entry.find("root_disk") == std::string::npos)
                record += bytes;
        }
        return counts;
    }

    std::string log_text() const {
        std::ifstream in(root_ / "log/ks_module_openstack.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    /// Nothing the backup made is left: no snapshot, copy or attachment, no
    /// image of its own, no guest left frozen.
    void expect_nothing_left(const std::set<std::string>& before, const std::string& output) const {
        EXPECT_EQ(objects(), before) << output;
        const auto current = state();
        for (const auto& image : current.at("images").as_array())
            EXPECT_FALSE(image.at("properties").as_object().contains("kestrel_task")) << output;
        const auto calls = agent_calls();
        if (count(calls, "guest-fsfreeze-freeze") > 0) {
            EXPECT_EQ(calls.back(), "guest-fsfreeze-thaw") << output;
        }
        std::ifstream state_file(agent_ / "state.json");
        const std::string agent_state{std::istreambuf_iterator<char>(state_file), std::istreambuf_iterator<char>()};
        EXPECT_THAT(agent_state, Not(HasSubstr("\"frozen\": [\"instance"))) << output;
    }

    fs::path tools_;
    fs::path agent_;
};

// Before script, freeze, every snapshot and the root disk's image, thaw,
// after script: the copies agree and the record says "quiesced, one moment".
TEST_F(OneMomentFreezeProgram, SnapshotsAndRootImageTakenWhileFrozen) {
    std::ofstream(agent_ / "config.json") << boost::json::serialize(
        boost::json::object{{"cloud", cloud_->http_base()}, {"execute", true}});
    const std::string server = seed_guest(2);
    const auto before = objects();
    cloud_->control("DELETE", "/_fake/requests");

    const auto result =
        backup(run_args(server, "frozen", "script_before_snapshot:/bin/true,script_after_snapshot:/bin/true"));

    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(agent_calls(false), (std::vector<std::string>{"guest-exec /bin/true", "guest-fsfreeze-freeze",
                                                       "guest-fsfreeze-thaw", "guest-exec /bin/true"}));
    const auto marks = agent_marks(server);
    ASSERT_EQ(marks.size(), 2U) << boost::json::serialize(marks);
    const long frozen = marks[0].at("at").as_int64();
    const long thawed = marks[1].at("at").as_int64();
    const auto taking = taking_requests(cloud_->requests());
    ASSERT_EQ(taking.size(), 3U);  // two snapshots, one createImage
    for (const long i : taking) {
        EXPECT_GE(i, frozen);
        EXPECT_LT(i, thawed);
    }
    std::string record;
    const auto counts = archived_counts("frozen", record);
    ASSERT_EQ(counts.size(), 2U) << result.output;
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_THAT(record, HasSubstr("quiesced, one moment"));
    EXPECT_THAT(result.output, HasSubstr("' taken: quiesced, one moment\n"));
    EXPECT_THAT(result.output, HasSubstr("' thawed after "));
    expect_nothing_left(before, result.output);
}

// A snapshot that fails, an answer that cannot be read (the client's parse
// throws, its guard makes it a failure), and a window that overruns
// max_freeze_seconds: the guest is thawed, the backup fails, and what it made
// is gone. An exception that leaves the window is a module test
// (BackupPreparation.ExceptionWhileFrozenThawsBeforeTheCleanUp).
TEST_F(OneMomentFreezeProgram, ThawedWhenTheWindowFails) {
    struct Case {
        const char* name;
        const char* setting;
        const char* fault;
        int snapshot_polls;
        const char* message;
    };
    const Case cases[] = {
        {"error", "", R"({"method": "POST", "path": "/snapshots$", "stuck": "error"})", 1,
         "has unexpected status: error"},
        {"malformed", "", R"({"method": "GET", "path": "/snapshots/[^/]+$", "status": 200, "json": {"snapshot": 7}})",
         1, "unable to get status of snapshot: '"},
        {"overrun", "max_freeze_seconds 2\n", "", 6, "would stay frozen longer than max_freeze_seconds (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->reset();
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / (std::string("devices-") + c.name));
        fs::remove(agent_ / "calls.jsonl");
        conf(c.setting);
        const std::string server = seed_guest(2);
        const auto before = objects();
        cloud_->control("POST", "/_fake/config",
                        boost::json::serialize(boost::json::object{{"snapshot_creation_polls", c.snapshot_polls}}));
        if (*c.fault != '\0') cloud_->fault(c.fault);

        const auto result = backup(run_args(server, c.name));

        EXPECT_EQ(result.status, 6) << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.message));
        EXPECT_EQ(agent_calls(), (std::vector<std::string>{"guest-fsfreeze-freeze", "guest-fsfreeze-thaw"}));
        EXPECT_EQ(boost::json::serialize(agent_marks(server)).find("thaw") != std::string::npos, true);
        expect_nothing_left(before, result.output);
    }
}

// SIGTERM while the guest is frozen (its snapshots are slow): the clean-up
// thaws it first, then removes what the backup made; exit 17.
TEST_F(OneMomentFreezeProgram, SigtermDuringTheFreezeThaws) {
    const std::string server = seed_guest(2);
    const auto before = objects();
    cloud_->control("POST", "/_fake/config", R"({"snapshot_creation_polls": 12})");
    start_watch();
    auto running = devices_->start(std::vector<std::string>{KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d",
                                                            (root_ / "work").string(), "-n", "signalled"},
                                   env());
    const std::string output = output_once(running, "frozen through the guest agent");
    ASSERT_THAT(output, HasSubstr("frozen through the guest agent"));
    const int module = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    ASSERT_EQ(::kill(module, SIGTERM), 0);
    const auto result = running.wait();
    stop_watch();

    EXPECT_EQ(result.status, 17) << result.output;
    EXPECT_EQ(agent_calls(), (std::vector<std::string>{"guest-fsfreeze-freeze", "guest-fsfreeze-thaw"}));
    EXPECT_THAT(result.output, HasSubstr("' thawed after "));
    cloud_->control("POST", "/_fake/config", R"({"snapshot_creation_polls": 1})");
    expect_nothing_left(before, result.output);
}

// The agent refuses the freeze, or no agent answers: under auto the disks
// are taken unfrozen, each by itself, with a Warning (and no Error); under
// require_quiesce the backup fails before it asks for any snapshot. A thaw that fails once is retried; one
// that keeps failing is an Error (the disks were taken frozen all the same).
TEST_F(OneMomentFreezeProgram, RefusedFreezeAndFailedThaw) {
    struct Case {
        const char* name;
        const char* setting;
        const char* agent;
        int status;
        const char* taken;
        std::vector<std::string> calls;
        const char* log;
    };
    const std::string freeze = "guest-fsfreeze-freeze";
    const std::string thaw = "guest-fsfreeze-thaw";
    const Case cases[] = {
        {"refused", "", R"({"freeze_exit": 1})", 0, "per volume", {freeze, "guest-fsfreeze-status"},
         "Warning: The guest agent of server '"},
        {"no-agent", "", R"({"agent_exit": 1})", 0, "per volume", {freeze, "guest-fsfreeze-status", thaw},
         "Warning: The guest agent of server '"},
        {"required", "snapshot_consistency require_quiesce\n", R"({"freeze_exit": 1})", 6, nullptr,
         {freeze, "guest-fsfreeze-status"}, "did not freeze its file systems (virsh returned 1: "},
        {"thaw-once", "", R"({"thaw_exit": 1, "thaw_failures": 1})", 0, "quiesced, one moment", {freeze, thaw, thaw},
         "' thawed after "},
        {"thaw-never", "", R"({"thaw_exit": 1})", 0, "quiesced, one moment", {freeze, thaw, thaw},
         "Error: Unable to thaw the file systems of server '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->reset();
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / (std::string("devices-") + c.name));
        fs::remove(agent_ / "calls.jsonl");
        fs::remove(agent_ / "state.json");
        fs::remove(root_ / "log/ks_module_openstack.log");
        conf(c.setting);
        auto agent = boost::json::parse(c.agent).as_object();
        agent_config(agent);
        const std::string server = seed_guest(2);
        const auto before = objects();
        cloud_->control("DELETE", "/_fake/requests");

        const auto result = backup(run_args(server, c.name));

        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_EQ(agent_calls(), c.calls);
        EXPECT_THAT(log_text() + result.output, HasSubstr(c.log));
        if (c.status == 0 && std::string(c.name) != "thaw-never")
            EXPECT_THAT(log_text() + result.output, Not(HasSubstr("Error:")));
        if (c.taken != nullptr) {
            EXPECT_THAT(result.output, HasSubstr("' taken: " + std::string(c.taken) + "\n"));
        } else {
            EXPECT_EQ(taking_requests(cloud_->requests()).size(), 0U);
        }
        EXPECT_EQ(objects(), before) << result.output;
    }
}

}  // namespace
