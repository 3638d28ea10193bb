// The task's mark, its journal and the sweep of journals that killed runs
// left: the file as a later run reads it, which process counts as ended, and
// what the sweep removes from the fake cloud and what it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/curl_api.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"
#include "openstack_api/marked_objects.h"
#include "openstack_module/journal_sweep.h"
#include "openstack_module/task_journal.h"
#include "openstack_module/task_mark.h"
#include "support/scratch_dir.h"
#include "utils/poll_wait.h"

namespace fs = std::filesystem;
using kestrel::openstack::JournalContents;
using kestrel::openstack::JournalEntry;
using kestrel::openstack::MetadataPairs;
using kestrel::openstack::ObjectKind;
using kestrel::openstack::TaskJournal;
using kestrel::openstack::TaskMark;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The pid of a child that has ended and been reaped: free, or another process's.
pid_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return child;
}

class KestrelRoot {
public:
    KestrelRoot() : scratch_("ks_journal_test_") { ::setenv("KESTREL_ROOT", scratch_.path().c_str(), 1); }
    ~KestrelRoot() { ::unsetenv("KESTREL_ROOT"); }
    [[nodiscard]] fs::path journal_dir() const { return scratch_.path() / "var/kestrel-journal"; }
    [[nodiscard]] std::set<std::string> files() const {
        std::set<std::string> names;
        if (fs::exists(journal_dir()))
            for (const auto& item : fs::directory_iterator(journal_dir())) names.insert(item.path().filename());
        return names;
    }

private:
    kestrel_test::ScratchDir scratch_;
};

}  // namespace

// The mark names task, process and host; a service's metadata carries it
// when it holds every pair, whatever else it holds.
TEST(TaskMark, MetadataAndMatching) {
    const TaskMark mark{"task-7", 4242, 99, "kvm-1"};
    const MetadataPairs expected{
        {"kestrel_task", "task-7"}, {"kestrel_pid", "4242"}, {"kestrel_start", "99"}, {"kestrel_host", "kvm-1"}};
    EXPECT_EQ(mark.metadata(), expected);
    const TaskMark long_task{std::string(300, 't'), 1, 1, "h"};
    EXPECT_EQ(long_task.metadata().front().second.size(), 255U);

    auto with = [&](const std::string& key, const std::string& value) {
        MetadataPairs pairs{{"other", "x"}};
        for (const auto& pair : expected) pairs.emplace_back(pair.first, pair.first == key ? value : pair.second);
        return pairs;
    };
    struct Case {
        const char* what;
        MetadataPairs metadata;
        MetadataPairs mark;
        bool carries;
    };
    for (const Case& c : {Case{"all pairs and more", with("", ""), expected, true},
                          Case{"another process", with("kestrel_pid", "4243"), expected, false},
                          Case{"same pid, started later", with("kestrel_start", "100"), expected, false},
                          Case{"another task", with("kestrel_task", "task-8"), expected, false},
                          Case{"no metadata", {}, expected, false},
                          Case{"an empty mark matches nothing", with("", ""), {}, false}})
        EXPECT_EQ(kestrel::openstack::carries_mark(c.metadata, c.mark), c.carries) << c.what;
}

// Only a pid that runs with the recorded start time is a live process.
TEST(TaskMark, EndedProcesses) {
    const TaskMark self = TaskMark::of_this_process("t", "h");
    ASSERT_NE(self.start, 0U);
    EXPECT_FALSE(kestrel::openstack::process_has_ended(self));
    EXPECT_TRUE(kestrel::openstack::process_has_ended(TaskMark{"t", self.pid, self.start + 1, "h"}))
        << "a reused pid is another process";
    EXPECT_TRUE(kestrel::openstack::process_has_ended(TaskMark{"t", ended_pid(), self.start, "h"}));
}

TEST(TaskJournal, TextRoundTripAndRefusals) {
    const JournalContents contents{{"task \"q\"\n", 12, 345, "kvm"},
                                   {{ObjectKind::snapshot, "s1"}, {ObjectKind::volume, ""}}};
    JournalContents read;
    ASSERT_TRUE(kestrel::openstack::parse_journal(kestrel::openstack::journal_text(contents), read));
    EXPECT_EQ(read.mark, contents.mark);
    EXPECT_EQ(read.entries, contents.entries);
    for (const char* text : {"", "{", "[]", R"({"task":"t","pid":1,"start":"2","host":"h"})",
                             R"({"task":"t","pid":0,"start":"2","host":"h","objects":[]})",
                             R"({"task":"t","pid":1,"start":"x","host":"h","objects":[]})",
                             R"({"task":"t","pid":1,"start":"2","host":"h","objects":[{"kind":"floppy","id":"a"}]})"}) {
        JournalContents untouched = contents;
        EXPECT_FALSE(kestrel::openstack::parse_journal(text, untouched)) << text;
        EXPECT_EQ(untouched.entries, contents.entries) << text;
    }
}

// Each step is on disk before the call returns: a create is recorded before
// its request, the id when it comes; deletions and kept objects go, and so
// does the file with its last entry. The file is private and never seen half
// written.
TEST(TaskJournal, FollowsTheObjectsAndGoesWithTheLast) {
    const KestrelRoot root;
    TaskJournal journal;
    (void)journal.watch_for("task-1", "kvm");
    const fs::path file = journal.path();
    EXPECT_EQ(file.parent_path(), root.journal_dir());
    EXPECT_FALSE(fs::exists(file)) << "nothing made, no journal";

    const auto on_disk = [&] {
        JournalContents read;
        EXPECT_TRUE(kestrel::openstack::parse_journal(read_text(file), read));
        EXPECT_EQ(root.files(), std::set<std::string>{file.filename()}) << "a temporary file stayed";
        return read.entries;
    };
    ASSERT_TRUE(journal.creating(ObjectKind::snapshot));
    EXPECT_EQ(on_disk(), (std::vector<JournalEntry>{{ObjectKind::snapshot, ""}}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(root.journal_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(journal.lost(ObjectKind::snapshot), 1U);

    journal.created(ObjectKind::snapshot, "s1");
    ASSERT_TRUE(journal.creating(ObjectKind::volume));
    journal.refused(ObjectKind::volume);
    ASSERT_TRUE(journal.creating(ObjectKind::volume));
    journal.created(ObjectKind::volume, "v1");
    ASSERT_TRUE(journal.creating(ObjectKind::volume));  // its answer never comes
    EXPECT_EQ(on_disk(), (std::vector<JournalEntry>{
                             {ObjectKind::snapshot, "s1"}, {ObjectKind::volume, "v1"}, {ObjectKind::volume, ""}}));
    JournalContents read;
    ASSERT_TRUE(kestrel::openstack::parse_journal(read_text(file), read));
    EXPECT_EQ(read.mark, TaskMark::of_this_process("task-1", "kvm"));

    journal.deleted(ObjectKind::snapshot, "s1");
    journal.deleted(ObjectKind::snapshot, "v1");  // another kind: not this entry
    EXPECT_EQ(on_disk(), (std::vector<JournalEntry>{{ObjectKind::volume, "v1"}, {ObjectKind::volume, ""}}));
    journal.keep_all(ObjectKind::volume);
    EXPECT_EQ(on_disk(), (std::vector<JournalEntry>{{ObjectKind::volume, ""}})) << "a lost create stays";
    journal.created(ObjectKind::volume, "v2");
    journal.deleted(ObjectKind::volume, "v2");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(root.files().empty());
}

// A journal that cannot be written stops the create before its request.
TEST(TaskJournal, UnwritableJournalStopsTheCreate) {
    const KestrelRoot root;
    fs::create_directories(root.journal_dir().parent_path());
    std::ofstream(root.journal_dir()) << "a file where the directory belongs";
    TaskJournal journal;
    (void)journal.watch_for("t", "h");
    const kestrel_test::LogCapture log;
    EXPECT_FALSE(journal.creating(ObjectKind::snapshot));
    EXPECT_EQ(journal.lost(ObjectKind::snapshot), 0U);
    EXPECT_TRUE(log.contains("task journal: ")) << log.dump();
}

// A mark without the process's start time would let any later run with the
// pid free take the task for ended: no create goes out under it.
TEST(TaskJournal, MarkWithoutStartTimeStopsTheCreate) {
    const KestrelRoot root;
    TaskJournal journal;
    journal.set_mark({"t", ::getpid(), 0, "h"});
    const kestrel_test::LogCapture log;
    EXPECT_FALSE(journal.creating(ObjectKind::volume));
    EXPECT_TRUE(root.files().empty());
    EXPECT_TRUE(log.contains("the start time of process " + std::to_string(::getpid()) + " is unknown")) << log.dump();
}

TEST(ReplaceFile, ReplacesWholeAndPrivate) {
    const kestrel_test::ScratchDir dir("ks_replace_test_");
    const fs::path path = dir.path() / "j";
    std::ofstream(path) << "old contents, longer than the new";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(path.string() + ".new") << "left by a writer that was killed";
    std::string error;
    ASSERT_TRUE(kestrel::openstack::replace_file(path, "new", error)) << error;
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    EXPECT_FALSE(kestrel::openstack::replace_file(dir.path() / "missing/j", "x", error));
    EXPECT_NE(error.find("missing/j.new"), std::string::npos) << error;
}

namespace {

class JournalSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = std::make_unique<kestrel_test::FakeCloud>(); }
    static void TearDownTestSuite() { cloud_.reset(); }
    void SetUp() override {
        cloud_->reset();
        cloud_->config(R"({"transition_polls": 0})");
        previous_sleeper_ = kestrel::PollWait::set_sleeper([](std::chrono::milliseconds) {});
        settings_ = cloud_->make_conf();
        api_ = std::make_unique<curlAPI>(settings_);
    }
    void TearDown() override { kestrel::PollWait::set_sleeper(previous_sleeper_); }

    static boost::json::object metadata_of(const TaskMark& mark) {
        boost::json::object object;
        for (const auto& [key, value] : mark.metadata()) object[key] = value;
        return object;
    }
    /// Seeds `items` of `kind` ("volumes", "snapshots"); their ids.
    static std::vector<std::string> seed(const std::string& kind, const boost::json::array& items) {
        const auto answer = cloud_->control("POST", "/_fake/seed",
                                            boost::json::serialize(boost::json::object{{kind, items}}));
        std::vector<std::string> ids;
        for (const auto& id : answer.at(kind).as_array()) ids.emplace_back(id.as_string());
        return ids;
    }
    static std::set<std::string> alive(const std::string& kind) {
        std::set<std::string> ids;
        const auto state = cloud_->control("GET", "/_fake/state");
        for (const auto& item : state.at(kind).as_array())
            if (item.at("status").as_string() != "deleting") ids.emplace(item.at("id").as_string());
        return ids;
    }
    static void write_journal(const fs::path& dir, const JournalContents& contents) {
        fs::create_directories(dir);
        std::string error;
        ASSERT_TRUE(kestrel::openstack::replace_file(dir / kestrel::openstack::journal_file_name(contents.mark),
                                                     kestrel::openstack::journal_text(contents), error))
            << error;
    }

    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    conf settings_;
    std::unique_ptr<curlAPI> api_;
    kestrel_test::LogCapture log_;

private:
    kestrel::PollWait::Sleeper previous_sleeper_;
};

}  // namespace

// The journal of an ended run: what it names and still carries its mark is
// removed and logged; an object of another mark stays; a vanished object is
// dropped without a word; a create whose answer was lost is found by the
// mark. The journal goes.
TEST_F(JournalSweep, RemovesWhatAnEndedRunLeft) {
    const KestrelRoot root;
    const TaskMark dead{"task-9", ended_pid(), 1, settings_.kestrel_vm_id};
    const TaskMark other{"task-9", dead.pid, 2, settings_.kestrel_vm_id};  // the same pid, another process
    const auto volumes = seed("volumes", boost::json::array{
                                             boost::json::object{{"size", 1}, {"metadata", metadata_of(dead)}},
                                             boost::json::object{{"size", 1}, {"metadata", metadata_of(other)}},
                                             boost::json::object{{"size", 1}},  // the backed-up volume
                                         });
    const auto snapshots = seed("snapshots", boost::json::array{
        boost::json::object{{"volume_id", volumes[2]}, {"metadata", metadata_of(dead)}},  // named
        boost::json::object{{"volume_id", volumes[2]}, {"metadata", metadata_of(dead)}},  // answer lost
        boost::json::object{{"volume_id", volumes[2]}, {"metadata", metadata_of(other)}},
    });
    write_journal(root.journal_dir(), {dead,
                                       {{ObjectKind::snapshot, snapshots[0]},
                                        {ObjectKind::snapshot, ""},
                                        {ObjectKind::volume, volumes[0]},
                                        {ObjectKind::volume, volumes[1]},
                                        {ObjectKind::volume, "0f0e0d0c-vanished"}}});

    kestrel::openstack::sweep_stale_journals(*api_, settings_.kestrel_vm_id);

    EXPECT_EQ(alive("volumes").count(volumes[0]), 0U) << log_.dump();
    EXPECT_EQ(alive("volumes").count(volumes[1]), 1U) << "another process's volume was removed";
    EXPECT_EQ(alive("snapshots"), std::set<std::string>{snapshots[2]}) << log_.dump();
    EXPECT_TRUE(root.files().empty());
    for (const auto& id : {volumes[0], snapshots[0], snapshots[1]})
        EXPECT_TRUE(log_.contains("' left by task 'task-9' (process " + std::to_string(dead.pid) + ")") &&
                    log_.contains("Removed ") && log_.contains(id))
            << id << "\n" << log_.dump();
    EXPECT_TRUE(log_.contains(volumes[1] + "' does not carry the task's mark and is not removed")) << log_.dump();
    EXPECT_FALSE(log_.contains("vanished")) << log_.dump();
}

// A journal of a running process, and one the sweep cannot read, are left
// as they are, without a request to the cloud.
TEST_F(JournalSweep, LeavesLiveAndUnreadableJournalsAlone) {
    const KestrelRoot root;
    const TaskMark live = TaskMark::of_this_process("task-live", "kvm");
    const auto volumes = seed("volumes", boost::json::array{boost::json::object{{"metadata", metadata_of(live)}}});
    write_journal(root.journal_dir(), {live, {{ObjectKind::volume, volumes[0]}, {ObjectKind::snapshot, ""}}});
    std::ofstream(root.journal_dir() / "openstack.1.1.journal") << "{not a journal";
    const auto before = root.files();
    (void)cloud_->control("DELETE", "/_fake/requests");

    kestrel::openstack::sweep_stale_journals(*api_, settings_.kestrel_vm_id);

    EXPECT_EQ(root.files(), before);
    EXPECT_EQ(alive("volumes").count(volumes[0]), 1U);
    EXPECT_TRUE(cloud_->requests().empty());
    EXPECT_TRUE(log_.contains("openstack.1.1.journal' is left alone")) << log_.dump();
}

// A journal another Kestrel VM wrote (this proxy is its clone) names a task
// that may still run there, whatever pid it names here: nothing of it is
// touched, and one Warning says why.
TEST_F(JournalSweep, LeavesAnotherProxysJournalAlone) {
    const KestrelRoot root;
    const TaskMark elsewhere{"task-c", ended_pid(), 1, "another-kestrel-vm"};
    const auto volumes = seed("volumes", boost::json::array{boost::json::object{{"metadata", metadata_of(elsewhere)}}});
    write_journal(root.journal_dir(), {elsewhere, {{ObjectKind::volume, volumes[0]}, {ObjectKind::snapshot, ""}}});
    const auto before = root.files();
    (void)cloud_->control("DELETE", "/_fake/requests");

    kestrel::openstack::sweep_stale_journals(*api_, settings_.kestrel_vm_id);

    EXPECT_EQ(root.files(), before);
    EXPECT_EQ(alive("volumes").count(volumes[0]), 1U) << log_.dump();
    EXPECT_TRUE(cloud_->requests().empty());
    EXPECT_EQ(log_.count("Warning: "), 1) << log_.dump();
    EXPECT_TRUE(log_.contains("was written on Kestrel VM 'another-kestrel-vm', not on this one: it is left alone"))
        << log_.dump();
}

// A journal directory or file another user owns, or one others can write
// to, is refused with an Error: its journals are not swept (they could name
// anybody's objects) and no journal is written into it.
TEST_F(JournalSweep, RefusesJournalsOfOtherUsersOrWritableByOthers) {
    const TaskMark dead{"task-o", ended_pid(), 1, settings_.kestrel_vm_id};
    struct Case {
        const char* what;
        bool directory;  // else the journal file
        mode_t mode;
        uid_t owner;
        const char* message;
    };
    const uid_t me = ::geteuid();
    const uid_t nobody = 65534;
    for (const Case& c : {Case{"directory writable by others", true, 0777, me, "is writable by other users"},
                          Case{"directory of another user", true, 0700, nobody, "not by this user"},
                          Case{"journal writable by the group", false, 0620, me, "is writable by other users"},
                          Case{"journal of another user", false, 0600, nobody, "not by this user"}}) {
        SCOPED_TRACE(c.what);
        if (c.owner != me && me != 0) continue;  // only root can give a file away
        const KestrelRoot root;
        const auto volumes = seed("volumes", boost::json::array{boost::json::object{{"metadata", metadata_of(dead)}}});
        write_journal(root.journal_dir(), {dead, {{ObjectKind::volume, volumes[0]}}});
        const fs::path target = c.directory ? root.journal_dir() : root.journal_dir() / *root.files().begin();
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(target.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        log_.clear();

        kestrel::openstack::sweep_stale_journals(*api_, settings_.kestrel_vm_id);
        EXPECT_EQ(alive("volumes").count(volumes[0]), 1U) << log_.dump();
        EXPECT_EQ(root.files().size(), 1U);
        EXPECT_EQ(log_.count("Error: "), 1) << log_.dump();
        EXPECT_TRUE(log_.contains(c.message)) << log_.dump();

        if (c.directory) {
            TaskJournal journal;
            (void)journal.watch_for("t", settings_.kestrel_vm_id);
            EXPECT_FALSE(journal.creating(ObjectKind::snapshot)) << "a journal written where others can reach it";
            EXPECT_EQ(root.files().size(), 1U);
        }
        ASSERT_EQ(::chown(target.c_str(), me, static_cast<gid_t>(-1)), 0);  // the scratch directory goes
    }
}

namespace {

// Records what a client tells its watch.
class RecordingWatch : public kestrel::openstack::ObjectWatch {
public:
    explicit RecordingWatch(MetadataPairs mark) : mark_(std::move(mark)) {}
    [[nodiscard]] const MetadataPairs& mark() const override { return mark_; }
    [[nodiscard]] bool creating(ObjectKind kind) override {
        events.push_back(std::string("creating ") + word(kind));
        return allow;
    }
    void created(ObjectKind kind, const std::string& id) override {
        events.push_back(std::string("created ") + word(kind));
        ids.push_back(id);
    }
    void refused(ObjectKind kind) override { events.push_back(std::string("refused ") + word(kind)); }
    void deleted(ObjectKind kind, const std::string& id) override {
        events.push_back(std::string("deleted ") + word(kind) + " " + id);
    }
    [[nodiscard]] bool knows(ObjectKind, const std::string& id) const override {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    std::vector<std::string> events;
    std::vector<std::string> ids;
    bool allow = true;

private:
    static const char* word(ObjectKind kind) { return kestrel::openstack::object_kind_word(kind); }
    MetadataPairs mark_;
};

}  // namespace

// Every create carries the mark (over a copied key of the same name), the
// watch hears of it before the request and of its outcome after; a create
// whose answer never comes is neither, and is found by the mark.
TEST_F(JournalSweep, CreatesCarryTheMarkAndAreFoundByIt) {
    const TaskMark mark{"task-m", 77, 5, "kvm"};
    RecordingWatch watch(mark.metadata());
    api_->watch = &watch;
    const auto source = seed("volumes", boost::json::array{boost::json::object{{"size", 1}}})[0];

    std::string snapshot;
    ASSERT_EQ(api_->create_snapshot("archive", source, "", snapshot), 0);
    volume record;
    record.size = "1";
    record.availability_zone = "nova";
    record.metadata = {{"kestrel_task", "an older task"}, {"owner", "db"}};
    std::string restored;
    ASSERT_EQ(api_->create_volume(record, restored, ""), 0);
    std::string copy;
    std::string status;
    ASSERT_EQ(api_->get_snapshot_status(snapshot, status), 0);  // read once, it is available
    ASSERT_EQ(api_->create_volume(record, copy, snapshot), 0);
    EXPECT_EQ(watch.ids, (std::vector<std::string>{snapshot, restored, copy}));

    const auto state = cloud_->control("GET", "/_fake/state");
    const auto metadata_of = [&](const char* kind, const std::string& id) {
        for (const auto& item : state.at(kind).as_array())
            if (item.at("id").as_string() == id) return boost::json::serialize(item.at("metadata"));
        return std::string("missing");
    };
    const std::string marked =
        R"("kestrel_task":"task-m","kestrel_pid":"77","kestrel_start":"5","kestrel_host":"kvm"})";
    EXPECT_EQ(metadata_of("snapshots", snapshot), "{" + marked);
    EXPECT_EQ(metadata_of("volumes", restored), R"({"owner":"db",)" + marked);
    EXPECT_EQ(metadata_of("volumes", copy), "{" + marked);

    // Refused by the service, stopped by the watch, answer lost.
    watch.events.clear();
    cloud_->fault(R"({"method": "POST", "path": "/volumes$", "status": 400, "json": {"badRequest": {}}})");
    EXPECT_NE(api_->create_volume(record, copy, ""), 0);
    watch.allow = false;
    (void)cloud_->control("DELETE", "/_fake/requests");
    EXPECT_NE(api_->create_snapshot("archive", source, "", snapshot), 0);
    EXPECT_TRUE(cloud_->requests().empty()) << "sent although the journal could not be written";
    watch.allow = true;
    settings_.timeout = 1;
    cloud_->fault(R"({"method": "POST", "path": "/snapshots$", "delay_answer": 2})");
    EXPECT_NE(api_->create_snapshot("archive", source, "", snapshot), 0);
    EXPECT_EQ(watch.events, (std::vector<std::string>{"creating volume", "refused volume", "creating snapshot",
                                                      "creating snapshot"}));
    std::vector<std::string> found;
    ASSERT_EQ(kestrel::openstack::list_marked(*api_, ObjectKind::snapshot, mark.metadata(), found), 0);
    EXPECT_EQ(found.size(), 2U) << "the first snapshot and the one whose answer was lost";
    EXPECT_EQ(std::count(found.begin(), found.end(), watch.ids[0]), 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the late answer, before the next test resets
}

// A proxy in front of the service may answer a create 503 (or 429) and pass
// it on all the same: the object the mark finds is taken, not made twice;
// objects the watch knows already are not taken for it.
TEST_F(JournalSweep, CreateAnsweredBusyButMadeIsAdopted) {
    const TaskMark mark{"task-b", 79, 5, "kvm"};
    RecordingWatch watch(mark.metadata());
    api_->watch = &watch;
    const auto source = seed("volumes", boost::json::array{boost::json::object{{"size", 1}}})[0];
    volume record;
    record.size = "1";
    record.availability_zone = "nova";
    std::string first;
    ASSERT_EQ(api_->create_volume(record, first, ""), 0);  // known to the watch

    struct Case {
        const char* path;
        int status;
        ObjectKind kind;
        std::function<int(std::string&)> create;
    };
    for (const Case& c :
         {Case{"/volumes$", 503, ObjectKind::volume, [&](std::string& id) { return api_->create_volume(record, id, ""); }},
          Case{"/snapshots$", 429, ObjectKind::snapshot,
               [&](std::string& id) { return api_->create_snapshot("archive", source, "", id); }}}) {
        SCOPED_TRACE(c.path);
        log_.clear();
        cloud_->fault(R"({"method": "POST", "path": ")" + std::string(c.path) + R"(", "status": )" +
                      std::to_string(c.status) + R"(, "made_anyway": true})");
        std::string id;
        ASSERT_EQ(c.create(id), 0) << log_.dump();
        std::vector<std::string> found;
        ASSERT_EQ(kestrel::openstack::list_marked(*api_, c.kind, mark.metadata(), found), 0);
        EXPECT_EQ(found.size(), c.kind == ObjectKind::volume ? 2U : 1U) << "made twice\n" << log_.dump();
        EXPECT_EQ(std::count(found.begin(), found.end(), id), 1) << log_.dump();
        EXPECT_NE(id, first);
        EXPECT_EQ(watch.ids.back(), id);
        EXPECT_TRUE(log_.contains("' of this task was made: it is taken, not made again")) << log_.dump();
    }
}

// The server of a restore carries the mark (over a recorded key of the same
// name); the watch hears of it before the request, of its id after, and of
// its deletion.
TEST_F(JournalSweep, RestoredServerIsMarkedAndWatched) {
    const TaskMark mark{"task-s", 78, 5, "kvm"};
    RecordingWatch watch(mark.metadata());
    api_->watch = &watch;
    const auto boot = seed("volumes", boost::json::array{boost::json::object{
                                          {"size", 1}, {"bootable", true}, {"status", "available"}}})[0];
    server_conf record;
    record.name = "web";
    record.availability_zone = "nova";
    record.flavor_id = "1";
    record.security_groups = {"default"};
    record.metadata = {{"kestrel_pid", "\"1\""}, {"role", "\"db\""}};
    ASSERT_EQ(api_->create_server(boot, {}, record), 0) << log_.dump();
    const auto state = cloud_->control("GET", "/_fake/state");
    std::string metadata = "missing";
    for (const auto& item : state.at("servers").as_array())
        if (item.at("id").as_string() == record.id) metadata = boost::json::serialize(item.at("metadata"));
    EXPECT_EQ(metadata,
              R"({"role":"db","kestrel_task":"task-s","kestrel_pid":"78","kestrel_start":"5","kestrel_host":"kvm"})");
    ASSERT_EQ(api_->delete_server(record.id), 0) << log_.dump();
    EXPECT_EQ(watch.events,
              (std::vector<std::string>{"creating server", "created server", "deleted server " + record.id}));
    EXPECT_EQ(watch.ids, std::vector<std::string>{record.id});
}

// The server a killed restore was making: removed while it carries the
// run's mark, found by the mark when its create answer was lost; a server
// of another process stays. The journal goes.
TEST_F(JournalSweep, RemovesTheServerOfAKilledRestore) {
    const KestrelRoot root;
    const TaskMark dead{"task-r", ended_pid(), 1, settings_.kestrel_vm_id};
    const TaskMark other{"task-r", dead.pid, 2, settings_.kestrel_vm_id};
    const auto servers = seed("servers", boost::json::array{
                                             boost::json::object{{"name", "named"}, {"metadata", metadata_of(dead)}},
                                             boost::json::object{{"name", "lost"}, {"metadata", metadata_of(dead)}},
                                             boost::json::object{{"name", "else"}, {"metadata", metadata_of(other)}},
                                         });
    write_journal(root.journal_dir(),
                  {dead, {{ObjectKind::server, servers[0]}, {ObjectKind::server, servers[2]}, {ObjectKind::server, ""}}});

    kestrel::openstack::sweep_stale_journals(*api_, settings_.kestrel_vm_id);

    const auto left = alive("servers");
    EXPECT_EQ(left.count(servers[0]) + left.count(servers[1]), 0U) << log_.dump();
    EXPECT_EQ(left.count(servers[2]), 1U) << "another process's server was removed";
    EXPECT_TRUE(log_.contains("Removed server '" + servers[0] + "' left by task 'task-r'")) << log_.dump();
    EXPECT_TRUE(log_.contains("Removed server '" + servers[1] + "' left by task 'task-r'")) << log_.dump();
    EXPECT_TRUE(root.files().empty());
}
