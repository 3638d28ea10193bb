// What many tasks on one proxy VM run into, through the real program: a
// block-storage quota or attachment slots too short fail a backup or restore
// before it makes anything; guest volume groups activated on the disks the
// module attached are taken down before the detach; a restore writes its
// volumes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "openstack_backup_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kestrel_test::OpenstackBackupProgram;
using ::testing::HasSubstr;
using ::testing::Not;

std::string str(const json::value& v) { return std::string(v.as_string()); }

std::string read_file(const fs::path& path, std::size_t size = std::string::npos) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    std::string text = data.str();
    if (size != std::string::npos) text.resize(std::min(size, text.size()));
    return text;
}

class OpenstackCapacity : public OpenstackBackupProgram {
protected:
    /// Creates made by the cloud since the request log was cleared.
    static int creates() {
        int count = 0;
        for (const auto& r : cloud_->requests()) {
            const std::string path(r.at("path").as_string());
            if (r.at("method").as_string() == "POST" &&
                (path.ends_with("/snapshots") || path.ends_with("/volumes") || path.ends_with("/os-volume_attachments")))
                ++count;
        }
        return count;
    }
    /// A SHUTOFF server of `volumes` volumes of 1 GB, the first bootable (a
    /// restore boots from it), and their copies' disks vdb, vdc, ... holding
    /// test bytes.
    std::string seed(int volumes) {
        json::array list;
        for (int i = 0; i < volumes; ++i) list.push_back(json::object{{"size", 1}, {"bootable", i == 0}});
        const json::object server{{"name", "web"}, {"status", "SHUTOFF"}, {"volumes", list}};
        const auto answer =
            cloud_->control("POST", "/_fake/seed", json::serialize(json::object{{"servers", json::array{server}}}));
        const std::string id = str(answer.at("servers").at(0));
        const auto now = state();
        for (const auto& s : now.at("servers").as_array())
            if (str(s.at("id")) == id)
                for (const auto& v : s.at("volumes_attached").as_array()) source_volumes_.push_back(str(v));
        for (int i = 0; i < volumes; ++i) {
            const std::string name = std::string("vd") + char('b' + i);
            bytes_[name] = kestrel_test::volume_bytes(i, 256 * 1024 + 512 * i);
            devices_->add_disk(name, "", bytes_[name]);
        }
        return id;
    }
    /// Backs up a seeded server of `volumes` volumes as "full1".
    kestrel_test::CommandResult back_up(int volumes, std::string* server = nullptr) {
        const std::string id = seed(volumes);
        if (server != nullptr) *server = id;
        return backup({"-1", "-b", id, "--autonomous", "-d", (root_ / "work").string(), "-n", "full1"});
    }
    /// Restores "full1" in a restore directory of its own.
    kestrel_test::CommandResult restore(const std::vector<std::string>& extra = {}) {
        const std::string base = (root_ / "work/full1").string();
        const fs::path restore_work = root_ / ("restore" + std::to_string(++restores_));
        fs::create_directories(restore_work);
        std::vector<std::string> args{"-r", "full1", "--client-archive", base + ".ksfd", "--autonomous", "-e",
                                      "last:true", "-d", restore_work.string(), "-M", base + ".snap"};
        args.insert(args.end(), extra.begin(), extra.end());
        return backup(args);
    }
    /// A backup of `server` under an archive name of its own.
    kestrel_test::CommandResult back_up_again(const std::string& server) {
        return backup({"-1", "-b", server, "--autonomous", "-d", (root_ / "work").string(), "-n",
                       "again" + std::to_string(++backups_)});
    }

    int restores_ = 0;
    int backups_ = 0;
};

// The cloud's usage at the start: the Kestrel VM's boot volume (10 GB) and
// the server's two volumes of 1 GB; no snapshot. A backup needs 2 snapshots,
// 2 volumes and 4 GB (each snapshot counts as much as its volume).
TEST_F(OpenstackCapacity, BackupQuotaShortfallFailsBeforeAnythingIsMade) {
    struct Case {
        const char* limits;
        const char* error;
    };
    const Case cases[] = {
        {R"({"snapshots": 1})", "not enough block-storage quota for snapshots: 2 needed, 1 left, 1 missing "
                                "(limit 1, in use 0, reserved 0)"},
        {R"({"volumes": 4})", "not enough block-storage quota for volumes: 2 needed, 1 left, 1 missing "
                              "(limit 4, in use 3, reserved 0)"},
        {R"({"gigabytes": 14, "volumes": 100})", "not enough block-storage quota for gigabytes: 4 needed, 2 left, "
                                                 "2 missing (limit 14, in use 12, reserved 0)"},
        // Already over the limit: nothing left, not a negative amount.
        {R"({"gigabytes": 5})", "for gigabytes: 4 needed, 0 left, 4 missing"},
    };
    const std::string server = seed(2);
    const auto before = objects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        cloud_->config(std::string(R"({"quota_limits": )") + c.limits + "}");
        cloud_->control("DELETE", "/_fake/requests");
        const auto run = back_up_again(server);
        EXPECT_EQ(run.status, 6) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.error));
        EXPECT_EQ(creates(), 0) << run.output;
        EXPECT_EQ(objects(), before);
    }
    // Quota just enough, and a quota the policy hides: the backup goes on.
    for (const char* settings : {R"({"quota_limits": {"snapshots": 2, "volumes": 5, "gigabytes": 16}})",
                                 R"({"quota_limits": {"snapshots": 0}, "quota_forbidden": true})"}) {
        SCOPED_TRACE(settings);
        cloud_->config(settings);
        const auto run = back_up_again(server);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("not shown to this user (403): its check is skipped") != std::string::npos,
                  std::string(settings).find("forbidden") != std::string::npos)
            << run.output;
        EXPECT_EQ(objects(), before) << run.output;
    }
}

// The Kestrel VM has its boot volume attached: with max_proxy_attachments 2
// one slot is free, and a server of two volumes needs two, at backup and at
// restore alike.
TEST_F(OpenstackCapacity, AttachmentSlotsShortFailBackupAndRestore) {
    std::string server;
    const auto backed_up = back_up(2, &server);
    ASSERT_EQ(backed_up.status, 0) << backed_up.output;
    write_module_conf("max_proxy_attachments 2\n");
    const auto before = objects();
    const std::string error =
        "not enough free attachment slots on the Kestrel VM '" + str(state().at("kestrel_vm_id")) +
        "': 2 needed, 1 left, 1 missing (max_proxy_attachments 2, 1 attached)";

    cloud_->control("DELETE", "/_fake/requests");
    const auto again = back_up_again(server);
    EXPECT_EQ(again.status, 6) << again.output;
    EXPECT_THAT(again.output, HasSubstr(error));

    const auto restored = restore();
    EXPECT_EQ(restored.status, 7) << restored.output;
    EXPECT_THAT(restored.output, HasSubstr(error));
    EXPECT_EQ(creates(), 0) << restored.output;
    EXPECT_EQ(objects(), before);
}

// A restore makes both volumes anew: 2 volumes and 2 GB of quota.
TEST_F(OpenstackCapacity, RestoreQuotaShortfallFailsBeforeAnythingIsMade) {
    const auto backed_up = back_up(2);
    ASSERT_EQ(backed_up.status, 0) << backed_up.output;
    const auto before = objects();
    const auto servers = state().at("servers").as_array().size();
    struct Case {
        const char* limits;
        const char* error;
    };
    const Case cases[] = {
        {R"({"volumes": 4})", "for volumes: 2 needed, 1 left, 1 missing (limit 4, in use 3, reserved 0)"},
        {R"({"gigabytes": 13})", "for gigabytes: 2 needed, 1 left, 1 missing (limit 13, in use 12, reserved 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        cloud_->config(std::string(R"({"quota_limits": )") + c.limits + "}");
        cloud_->control("DELETE", "/_fake/requests");
        const auto run = restore();
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.error));
        EXPECT_EQ(creates(), 0) << run.output;
        EXPECT_EQ(objects(), before);
        EXPECT_EQ(state().at("servers").as_array().size(), servers);
    }
}

// Guest volume groups activated on the copies the backup attached: an LV
// straight on vdb, and an LV on an MD array over vdc's partition. Both are
// taken down, the LV before its array, before the detach; the proxy's own
// volume group on vda stays.
TEST_F(OpenstackCapacity, HoldersOnTheModulesDisksAreRemovedBeforeTheDetach) {
    const fs::path sys = devices_->state().dir() / "sys_block";
    const auto holder = [&](const std::string& below, const std::string& above, const std::string& dm_name = "") {
        fs::create_directories(sys / below / "holders" / above);
        fs::create_directories(sys / above / "holders");
        if (!dm_name.empty()) {
            fs::create_directories(sys / above / "dm");
            std::ofstream(sys / above / "dm/name") << dm_name << "\n";
        }
    };
    holder("vda", "dm-9", "proxyvg-root");
    holder("vdb", "dm-0", "guestvg-root");
    holder("vdc/vdc1", "md127");
    holder("md127", "dm-1", "guestvg-data");

    std::string server;
    const auto run = back_up(2, &server);
    ASSERT_EQ(run.status, 0) << run.output;

    std::vector<std::string> calls;
    std::istringstream log(read_file(devices_->state().dir() / "calls.log"));
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("dmsetup") || line.starts_with("mdadm")) calls.push_back(line);
    const std::vector<std::string> expected{"dmsetup\tremove\t--\tguestvg-root", "dmsetup\tremove\t--\tguestvg-data",
                                            "mdadm\t--stop\t/dev/md127"};
    EXPECT_EQ(calls, expected) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Removed device-mapper device 'guestvg-root' (dm-0) that held disk 'vdb'"));
    EXPECT_THAT(run.output, HasSubstr("Removed MD array 'md127' that held disk 'vdc'"));
    EXPECT_TRUE(fs::exists(sys / "vda/holders/dm-9"));
    EXPECT_FALSE(fs::exists(sys / "vdb/holders/dm-0"));
    const auto after = state();
    for (const auto& a : after.at("attachments").as_array())
        EXPECT_FALSE(a.at("kestrel_vm").as_bool() && str(a.at("device")) != "/dev/vda") << "left attached";
}

// A holder that cannot be removed is a Warning; the detach is still asked for.
TEST_F(OpenstackCapacity, AHolderThatStaysIsAWarning) {
    const fs::path sys = devices_->state().dir() / "sys_block";
    fs::create_directories(sys / "vdb/holders/dm-0");
    fs::create_directories(sys / "dm-0/dm");
    std::ofstream(sys / "dm-0/dm/name") << "guestvg-root\n";
    std::ofstream(devices_->state().dir() / "dmsetup.fail").flush();
    const auto run = back_up(1);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(read_file(devices_->state().dir() / "calls.log"), HasSubstr("dmsetup\tremove\t--\tguestvg-root\n"));
    EXPECT_THAT(run.output, HasSubstr("Detaching volume"));
}

// Four volumes restored at once, each with its own bytes, and the same with
// two at a time.
TEST_F(OpenstackCapacity, ParallelRestoreWritesEachVolumesOwnData) {
    std::string server;
    const auto backed_up = back_up(4, &server);
    ASSERT_EQ(backed_up.status, 0) << backed_up.output;
    const std::vector<std::string> sources = source_volumes_;
    std::map<std::string, std::string> wanted;  // recorded volume -> its bytes
    for (std::size_t i = 0; i < sources.size(); ++i) wanted[sources[i]] = bytes_[std::string("vd") + char('b' + i)];

    for (const auto& [extra, at_a_time] : {std::pair<std::vector<std::string>, std::string>{{}, "4 at a time"},
                                           {{"-p", "2"}, "2 at a time"}}) {
        SCOPED_TRACE(at_a_time);
        for (const auto& [name, bytes] : bytes_)
            std::ofstream(devices_->work_dir() / (name + ".img"), std::ios::binary | std::ios::trunc)
                << std::string(bytes.size() + 8192, '\0');
        volume_disks_.clear();
        std::set<std::string> servers_before;
        const auto before = state();
        for (const auto& s : before.at("servers").as_array()) servers_before.insert(str(s.at("id")));

        const auto run = restore(extra);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("Copying 4 image(s), " + at_a_time));
        json::object made;
        const auto after = state();
        for (const auto& s : after.at("servers").as_array())
            if (!servers_before.count(str(s.at("id")))) made = s.as_object();
        ASSERT_FALSE(made.empty()) << run.output;
        const json::array& volumes = made.at("volumes_attached").as_array();
        ASSERT_EQ(volumes.size(), 4U);
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const std::string id = str(volumes[i]);
            ASSERT_TRUE(volume_disks_.count(id)) << "volume " << i << " was never on a disk";
            EXPECT_THAT(run.output, HasSubstr("Volume '" + id + "' written: " +
                                              std::to_string(wanted[sources[i]].size()) + " bytes in "));
            const fs::path disk = devices_->work_dir() / (volume_disks_.at(id) + ".img");
            EXPECT_TRUE(read_file(disk, wanted[sources[i]].size()) == wanted[sources[i]]) << "volume " << i;
        }
    }
}

}  // namespace
