// Every disk of a volume-backed server from one moment: the backup asks the
// compute service for one image of the server, whose snapshots of all its
// volumes it then uses as its own. The fake cloud's counter guest writes its
// next count to all its volumes on every request, so copies of one moment
// hold one count and copies taken apart do not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

class OneMomentProgram : public OpenstackBackupProgram {
protected:
    /// Seeds a counter guest booted from the first of its `volumes` volumes
    /// (its image metadata extended by `image_metadata`) and disks vdb, ...
    /// for their copies; each copy's disk gets "count=N" of the volume data
    /// it was made from once it shows attached.
    std::string seed_counter_guest(int volumes, const boost::json::object& image_metadata = {}) {
        boost::json::array list;
        for (int i = 0; i < volumes; ++i) {
            boost::json::object volume{{"size", 1}};
            if (i == 0) {
                volume["bootable"] = true;
                volume["image_metadata"] = image_metadata;
            }
            list.push_back(volume);
        }
        const boost::json::object server{
            {"name", "db"}, {"status", "SHUTOFF"}, {"counter_guest", true}, {"volumes", list}};
        return seed_counter_server(server, volumes);
    }

    kestrel_test::CommandResult back_up(const std::string& server, const std::string& name) {
        return backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", name});
    }

    /// The counts the archived copies hold, and the archived server record.
    std::vector<std::string> archived_counts(const std::string& name, std::string& record) const {
        std::vector<std::string> counts;
        for (const auto& [entry, bytes] : kestrel_test::archive_entries(root_ / "work" / (name + ".ksfd"))) {
            if (bytes.starts_with("count=")) counts.push_back(bytes.substr(0, bytes.find('\n')));
            if (bytes.find("serialization::archive") != std::string::npos && entry.find("vd") == std::string::npos)
                record += bytes;
        }
        return counts;
    }

    /// The module's log file (Warnings reach it only).
    std::string log_text() const {
        std::ifstream in(root_ / "log/ks_module_openstack.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::size_t count_of(const boost::json::array& log, const std::string& method, const std::string& tail) {
        std::size_t n = 0;
        for (const auto& entry : log)
            if (entry.at("method").as_string() == method && std::string(entry.at("path").as_string()).ends_with(tail)) ++n;
        return n;
    }

};

// With one createImage the copies agree, for two volumes and for four; taken
// per volume (the setting), they do not: the guest wrote in between.
TEST_F(OneMomentProgram, CounterGuestCopiesAreOfOneMoment) {
    struct Case {
        int volumes;
        const char* setting;
        bool agree;
        const char* taken;
    };
    for (const Case c : {Case{2, "", true, "one moment"}, Case{4, "", true, "one moment"},
                         Case{2, "snapshot_consistency per_volume\n", false, "per volume"}}) {
        SCOPED_TRACE(std::to_string(c.volumes) + " volumes " + c.setting);
        cloud_->reset();
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / ("devices" + std::to_string(c.volumes) + c.setting[0]));
        write_module_conf(c.setting);
        const std::string server = seed_counter_guest(c.volumes);
        const auto before = objects();
        cloud_->control("DELETE", "/_fake/requests");
        const std::string name = "db" + std::to_string(c.volumes) + (c.agree ? "a" : "p");

        const auto result = back_up(server, name);

        ASSERT_EQ(result.status, 0) << result.output;
        std::string record;
        const auto counts = archived_counts(name, record);
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(c.volumes)) << result.output;
        EXPECT_EQ(std::set<std::string>(counts.begin(), counts.end()).size() == 1, c.agree)
            << ::testing::PrintToString(counts);
        EXPECT_THAT(record, HasSubstr(c.taken));
        EXPECT_THAT(result.output, HasSubstr("' taken: " + std::string(c.taken) + "\n"));
        const auto log = cloud_->requests();
        EXPECT_EQ(count_of(log, "POST", "/snapshots"), c.agree ? 0U : static_cast<std::size_t>(c.volumes));
        EXPECT_EQ(count_of(log, "POST", "/action"), c.agree ? 1U : 0U);
        EXPECT_EQ(objects(), before) << result.output;
        const auto after = state();
        for (const auto& image : after.at("images").as_array())
            EXPECT_FALSE(std::string(image.at("name").as_string()).starts_with("kestrel-")) << result.output;
    }
}

// The server's image asks for the guest agent: the compute service freezes
// the guest around the snapshots, and the record says so.
TEST_F(OneMomentProgram, AgentImageIsQuiesced) {
    const std::string server = seed_counter_guest(2, {{"hw_qemu_guest_agent", "yes"}});

    const auto result = back_up(server, "quiesced");

    ASSERT_EQ(result.status, 0) << result.output;
    std::string record;
    (void)archived_counts("quiesced", record);
    EXPECT_THAT(record, HasSubstr("quiesced, one moment"));
    const auto current = state();
    for (const auto& s : current.at("servers").as_array())
        if (s.at("id").as_string() == server)
            EXPECT_EQ(boost::json::serialize(s.at("agent_events")), R"(["freeze","thaw"])");
}

// createImage refused by policy: under auto each volume is taken by itself,
// with a Warning; under require_quiesce the backup fails and leaves nothing.
TEST_F(OneMomentProgram, RefusedCreateImage) {
    struct Case {
        const char* setting;
        int status;
    };
    for (const Case c : {Case{"", 0}, Case{"snapshot_consistency require_quiesce\n", 6}}) {
        SCOPED_TRACE(c.setting);
        cloud_->reset();
        devices_ = std::make_unique<kestrel_test::DeviceHarness>(root_ / ("devices-" + std::to_string(c.status)));
        write_module_conf(c.setting);
        const std::string server = seed_counter_guest(2, {{"hw_qemu_guest_agent", "yes"}});
        const auto before = objects();
        cloud_->fault(R"({"method": "POST", "path": "/action$", "status": 403, "json": {"forbidden": {"code": 403,)"
                      R"( "message": "Policy doesn't allow os_compute_api:servers:create_image to be performed."}}})");

        const auto result = back_up(server, "refused" + std::to_string(c.status));

        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_EQ(objects(), before) << result.output;
        EXPECT_TRUE(fs::is_empty(root_ / "var/kestrel-journal") || !fs::exists(root_ / "var/kestrel-journal"));
        if (c.status == 0) {
            EXPECT_THAT(log_text(), HasSubstr("Warning: The compute service refused an image of server '" + server +
                                              "' (HTTP 403): its volumes are taken one by one"));
            EXPECT_THAT(result.output, HasSubstr("' taken: per volume\n"));
        } else {
            EXPECT_THAT(result.output, HasSubstr("(HTTP 403), and snapshot_consistency is require_quiesce"));
            EXPECT_EQ(cloud_->requests().size(), cloud_->requests().size());
            EXPECT_EQ(count_of(cloud_->requests(), "POST", "/snapshots"), 0U);
        }
    }
}

// require_quiesce with an image that does not ask for the agent: refused
// before anything is asked for.
TEST_F(OneMomentProgram, RequireQuiesceWithoutAgentMakesNothing) {
    write_module_conf("snapshot_consistency require_quiesce\n");
    const std::string server = seed_counter_guest(2);
    cloud_->control("DELETE", "/_fake/requests");

    const auto result = back_up(server, "unquiesced");

    EXPECT_EQ(result.status, 6) << result.output;
    EXPECT_THAT(result.output, HasSubstr("does not ask for the QEMU guest agent"));
    const auto log = cloud_->requests();
    EXPECT_EQ(count_of(log, "POST", "/action") + count_of(log, "POST", "/snapshots"), 0U);
}

// SIGKILL after createImage answered, its snapshots still being made: the
// journal names the image and its snapshots, which carry no mark of their
// own. The next run removes the snapshots, then the image.
TEST_F(OneMomentProgram, KilledAfterCreateImageIsSweptByTheNextRun) {
    const std::string server = seed_counter_guest(2);
    const auto before = objects();
    const auto images_before = state().at("images").as_array().size();
    cloud_->fault(R"({"method": "POST", "path": "/action$", "stuck": "creating"})");
    start_watch();
    auto running = devices_->start(
        {KESTREL_PROGRAM, "-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n", "killed"}, env());
    const std::string output = output_once(running, "snapshot(s) of one moment");
    ASSERT_THAT(output, HasSubstr("snapshot(s) of one moment"));
    const int module = std::stoi(output.substr(output.find("MODULE PID:") + 11));
    ::kill(module, SIGKILL);
    (void)running.wait();
    stop_watch();
    const auto left = state();
    ASSERT_EQ(left.at("images").as_array().size(), images_before + 1);
    for (const auto& snapshot : left.at("snapshots").as_array())
        cloud_->control("POST", "/_fake/status",
                        boost::json::serialize(boost::json::object{
                            {"kind", "snapshots"}, {"id", snapshot.at("id")}, {"status", "available"}}));
    cloud_->control("DELETE", "/_fake/requests");

    write_module_conf("snapshot_consistency per_volume\n");
    const auto next = back_up(server, "next");

    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(objects(), before) << next.output;
    EXPECT_EQ(state().at("images").as_array().size(), images_before) << next.output;
    EXPECT_TRUE(fs::is_empty(root_ / "var/kestrel-journal"));
    const auto log = cloud_->requests();
    long last_snapshot_delete = -1;
    long image_delete = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].at("method").as_string() != "DELETE") continue;
        const std::string path(log[i].at("path").as_string());
        if (path.find("/snapshots/") != std::string::npos && image_delete < 0) last_snapshot_delete = static_cast<long>(i);
        if (path.find("/images/") != std::string::npos && image_delete < 0) image_delete = static_cast<long>(i);
    }
    EXPECT_GE(last_snapshot_delete, 0);
    EXPECT_GT(image_delete, last_snapshot_delete);
}

}  // namespace
