// Command-line parsing: the combination rules, module parameters, usage and
// module properties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/framework_support.h"

namespace fw_test {
namespace {

using ::testing::HasSubstr;

// One row of the combination table: the arguments to parse, whether parsing must succeed, the
// operation expected on success, a required log line and optional extra assertions on the parsed
// module.
struct RuleCase {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    KsModuleOperations operation;  // checked when ok
    std::string message;           // a log line that must appear ("" = none checked)
    // Optional further assertions on the parsed module; rows without any pass nullptr, which the
    // test body checks before calling.
    std::function<void(const RecordingModule&)> check;
};

// Value-parameterised fixture: each rule_cases entry becomes its own test, named by the generator
// passed to INSTANTIATE_TEST_SUITE_P.
class CombinationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CombinationRules, ParseResultOperationAndMessage) {
    const RuleCase& c = GetParam();
    TempRoot root;
    LogCapture log;
    ::testing::internal::CaptureStdout();
    // stdout is captured around parsing so usage or notices printed by the parser stay out of the
    // test output; the captured text is thrown away.
    bool ok = false;
    auto module = parsed_module(c.args, &ok);
    ::testing::internal::GetCapturedStdout();
    // On failure log.all() is streamed, so the report shows every line the parser logged.
    EXPECT_EQ(ok, c.ok) << log.all();
    // Failing rows list None only as a filler, so the operation is compared only when success was
    // expected.
    if (c.ok) EXPECT_EQ(module->options.operation, c.operation);
    if (!c.message.empty()) EXPECT_TRUE(log.contains(c.message)) << log.all();
    // Every row with a check expects success, so *module is a parsed module whenever check runs.
    if (c.check) c.check(*module);
}

// The order of options does not matter for the backup type: "-1 -b vm" and "-b vm --full" both
// give backup_type 1. Compression is clamped: "-z 9" is expected to give 1 while "-z 3" keeps 3. A
// task ID needs a media server unless --autonomous is given or the operation is a deletion from
// client-defined storage.
const RuleCase rule_cases[] = {
    {"full_then_backup", {"-1", "-b", "vm"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.backup_type, 1); }},
    {"backup_then_full", {"-b", "vm", "--full"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.backup_type, 1); }},
    {"backup_then_incr", {"-b", "vm", "-2", "-s", "/t/p.snap", "-m", "ms", "-T", "t"}, true, Backup, "",
     [](const RecordingModule& m) {
         // Incremental is backup_type 2; -m and -T are passed too because another row shows -T is
         // refused without a media server.
         EXPECT_EQ(m.options.backup_type, 2);
         EXPECT_EQ(m.options.reference_snapshot, "/t/p.snap");
     }},
    {"full_and_incr", {"--full", "--incr"}, false, None, "", nullptr},
    {"two_plain_operations", {"-t", "-l"}, false, None, "", nullptr},
    {"empty_resource", {"-b", ""}, false, None, "Resource is empty", nullptr},
    {"restore_after_backup", {"-b", "vm", "-r", "42"}, false, None, "", nullptr},
    {"autonomous_restore_with_media", {"-r", "42", "-m", "ms", "--autonomous"}, false, None,
     "Can't use media server with autonomous mode", nullptr},
    {"autonomous_alone", {"--autonomous"}, true, AutonomousQuery, "", nullptr},
    {"autonomous_with_check_client", {"-t", "--autonomous"}, false, None, "", nullptr},
    {"task_id_without_media", {"-b", "vm", "-T", "t1"}, false, None, "You must define media-server before task ID",
     nullptr},
    {"task_id_autonomous", {"-b", "vm", "--autonomous", "-T", "t1"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_TRUE(m.options.autonomous); }},
    {"task_id_deletion_without_media", {"--delete_from_client_defined_storage", "{}", "-T", "t1"}, true,
     DeleteFromClientDefinedStorage, "", nullptr},
    {"task_id_with_listing", {"-c", "-T", "t1"}, false, None, "Operation 5 incompatible with task ID", nullptr},
    {"compress_clamped", {"-b", "vm", "-z", "9"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.compress, 1); }},
    {"compress_kept", {"-b", "vm", "-z", "3"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.compress, 3); }},
    {"compress_without_task", {"-t", "-z", "2"}, false, None, "", nullptr},
    {"reference_with_full", {"-1", "-b", "vm", "-s", "/t/p.snap"}, false, None,
     "Reference snapshot cannot be defined for full backup.", nullptr},
    {"archiving_with_full_backup", {"-b", "vm", "-a", "-1"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_TRUE(m.options.archiving); }},
    {"archiving_with_incr_backup", {"-b", "vm", "-a", "-2"}, false, None, "", nullptr},
    {"archiving_query", {"-a"}, true, ArchivingQuery, "", nullptr},
    {"dgst_ignored_with_restore", {"-r", "42", "--dgst"}, true, Restore, "",
     [](const RecordingModule& m) { EXPECT_FALSE(m.options.dgst); }},
    {"dgst_with_backup", {"-b", "vm", "--dgst"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_TRUE(m.options.dgst); }},
    {"apply_replica_copies_directory", {"-R", "rec", "-d", "/dst"}, true, ApplyReplica, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.destination_resource, "/dst"); }},
    {"directory_with_check_client", {"-t", "-d", "/x"}, false, None, "", nullptr},
    {"granular_without_restore", {"-b", "vm", "-f", "a,b"}, false, None,
     "The '-r' option must also be specified for granular restore", nullptr},
    {"granular_with_restore", {"-r", "42", "-f", "a,b"}, true, Restore, "", nullptr},
    {"unknown_option", {"--bogus"}, false, None, "parse_module_options(int, char**, KsModuleOptions&): ", nullptr},
    {"malformed_number", {"-b", "vm", "-p", "many"}, false, None, "", nullptr},
    {"missing_value", {"-b"}, false, None, "", nullptr},
    {"restore_without_record", {"--restore", ""}, false, None,
     "You must define restore object, record ID in server mode or archive file for authonomous mode", nullptr},
    {"resource_list_missing_file", {"-B", "/nonexistent/list.json"}, false, None, ": can't parse json file: ", nullptr},
    {"need_esign_any_operation", {"-b", "vm", "--need_esign"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_TRUE(m.options.need_esign); }},
    {"local_restrictions_with_backup", {"-b", "vm", "-j"}, true, Backup, "",
     [](const RecordingModule& m) { EXPECT_TRUE(m.options.local_restrictions); }},
    {"local_restrictions_with_restore", {"-r", "42", "-j"}, false, None, "", nullptr},
    {"archive_name_with_restore", {"-r", "42", "-n", "a"}, false, None, "", nullptr},
    {"client_archive_with_restore", {"-r", "42", "--client-archive", "a.ksfd"}, true, Restore, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.archive_name, "a.ksfd"); }},
    {"media_with_listing", {"-l", "-m", "ms"}, false, None, "", nullptr},
    {"restore_parameters_after_restore", {"-r", "42", "-o"}, false, None, "", nullptr},
    {"update_config", {"-u", "a:b:c"}, true, UpdateConfig, "",
     [](const RecordingModule& m) { EXPECT_EQ(m.options.update_config, "a:b:c"); }},
};

// The lambda names each generated test after RuleCase::name, so a failure reads e.g.
// Rules/CombinationRules.compress_clamped.
INSTANTIATE_TEST_SUITE_P(Rules, CombinationRules, ::testing::ValuesIn(rule_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// -B reads a JSON array of objects, keeps each "path" in file order and selects the BackupList
// operation.
TEST(OptionParser, ResourceListReadsPaths) {
    TempRoot root;
    LogCapture log;
    const fs::path list = root.work / "list.json";
    write_text(list, R"([{"path": "vm-a"}, {"path": "vm-b"}])");
    bool ok = false;
    auto module = parsed_module({"-B", list.string()}, &ok);
    ASSERT_TRUE(ok) << log.all();
    EXPECT_EQ(module->options.operation, BackupList);
    EXPECT_EQ(module->options.resource_list.paths(), (std::vector<std::string>{"vm-a", "vm-b"}));
}

// With no arguments the parser prints the banner and usage to stdout and reports failure.
TEST(OptionParser, NoArgumentsPrintsUsageAndFails) {
    LogCapture log;
    ::testing::internal::CaptureStdout();
    // ok starts true so that EXPECT_FALSE proves the parser cleared it.
    bool ok = true;
    parsed_module({}, &ok);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_THAT(out, HasSubstr("This utility is a part of Kestrel project\nVersion: test-version\nUsage: "));
}

// --help takes priority over other options: parsing succeeds but selects no operation.
TEST(OptionParser, HelpWithOtherOptionsSelectsNothing) {
    LogCapture log;
    ::testing::internal::CaptureStdout();
    // ok starts false so that EXPECT_TRUE proves the parser set it.
    bool ok = false;
    auto module = parsed_module({"-b", "vm", "--help", "-1"}, &ok);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(module->options.operation, None);
    EXPECT_THAT(out, HasSubstr("Usage: /opt/kestrel/bin/ks_module_openstack\n"));
    EXPECT_THAT(out, HasSubstr("Options description:"));
    EXPECT_THAT(out, HasSubstr("--list-all-resource--with-headers"));
    // The only module call is usage_custom, so help prints the module's own usage part and runs no
    // other hook, not even load_config.
    EXPECT_EQ(module->calls, std::vector<std::string>{"usage_custom"});
}

// -a with a full backup prints a single notice that the resource will be deleted after the task.
TEST(OptionParser, ArchivingAnnouncesDeletion) {
    LogCapture log;
    ::testing::internal::CaptureStdout();
    bool ok = false;
    parsed_module({"-1", "-b", "vm", "-a"}, &ok);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    // The whole stdout must equal the notice, so parsing may print nothing else here.
    EXPECT_EQ(out,
              "Archiving mode: the module '/opt/kestrel/bin/ks_module_openstack' will delete the resource after the "
              "task is completed\n");
}

// -e takes comma-separated name:value items. Items with no colon or an empty value ("b", "c:") are
// logged and dropped; the empty item between two commas adds nothing to special_params.
TEST(ModuleParams, ItemsSplitIntoMembersFlagsAndSpecials) {
    LogCapture log;
    bool ok = false;
    auto m = parsed_module({"-b", "vm", "-e",
                            "a:1,,b,c:,a:2,deduplication:yes,worker_parallelism:4,deduplication:no,"
                            "ksd_hash_algorithm:sha1,ksd_block_size:4096,ksd_hash_length:128,file_list:t,"
                            "last:true,without_deployment_restore:yes,changing_files:ignore_all,url:http://h:5000/v3,"
                            "empty:x"},
                           &ok);
    ASSERT_TRUE(ok) << log.all();
    EXPECT_EQ(m->special_params.at("a"), "1");  // first occurrence wins
    // "b" and "c:" never reach special_params; their log lines are checked below.
    EXPECT_EQ(m->special_params.count("b"), 0u);
    EXPECT_EQ(m->special_params.count("c"), 0u);
    EXPECT_EQ(m->special_params.at("url"), "http://h:5000/v3");
    EXPECT_EQ(m->special_params.at("changing_files"), "ignore_all");
    EXPECT_TRUE(log.contains("Separator ':' is not found in string: b"));
    EXPECT_TRUE(log.contains("Separator ':' is not found in string: c:"));
    // deduplication and worker_parallelism go to ksfd_flags, where a repeated name overwrites,
    // unlike special_params.
    EXPECT_EQ(m->ksfd_flags.at("deduplication"), "no");  // last occurrence wins
    EXPECT_EQ(m->ksfd_flags.at("worker_parallelism"), "4");
    // The ksd_* items set typed members: the algorithm as text, block size 4096 and hash length
    // 128 as integers.
    EXPECT_EQ(m->hash_algorithm, "sha1");
    EXPECT_EQ(m->block_size, 4096);
    EXPECT_EQ(m->hash_length, 128);
    EXPECT_TRUE(m->file_list);
    EXPECT_TRUE(m->last_part);
    EXPECT_TRUE(m->without_deployment_restore);
    // changing_files:ignore_all maps to 1 in options, while its raw text also stays in
    // special_params.
    EXPECT_EQ(m->options.changing_files, 1);
}

// find_special_param returns true and writes value only for a present, non-empty entry; an entry
// holding "" counts as passed by the client but is not found, and a missing name leaves value
// untouched.
TEST(ModuleParams, SpecialLookups) {
    LogCapture log;
    auto m = parsed_module({"-b", "vm", "-e", "given:value,blank: "});
    // Set directly because the -e parser drops empty values, so parsing alone cannot produce this
    // entry.
    m->special_params["empty"] = "";
    std::string value = "unchanged";
    EXPECT_TRUE(m->find_special_param("given", value));
    EXPECT_EQ(value, "value");
    EXPECT_FALSE(m->find_special_param("empty", value));
    EXPECT_TRUE(m->has_special_param_passed_from_client("empty"));
    value = "unchanged";
    EXPECT_FALSE(m->find_special_param("missing", value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_FALSE(m->has_special_param_passed_from_client("missing"));
}

// Three kinds of bad -e value: one fails parsing, the others fall back to defaults with a log line
// and parsing still succeeds.
TEST(ModuleParams, BadValues) {
    LogCapture log;
    bool ok = true;
    parsed_module({"-b", "vm", "-e", "ksd_hash_length:abc"}, &ok);
    EXPECT_FALSE(ok);  // reaches the parser's general handler

    // ok is reused; each parsed_module call sets it again.
    auto m = parsed_module({"-b", "vm", "-e", "snapshot_size:0,changing_files:sometimes,snapshot_type:zfs"}, &ok);
    EXPECT_TRUE(ok);
    // snapshot_size 0 is refused and replaced by the default 10, which the log gives in percent.
    EXPECT_EQ(m->snapshot_size, 10);
    // An unknown changing_files value falls back to 0, which the log names "error".
    EXPECT_EQ(m->options.changing_files, 0);
    EXPECT_TRUE(log.contains("Wrong OS snaphot size: 0, set to default value: 10%"));
    EXPECT_TRUE(log.contains("Unknown value 'sometimes' for parameter changing_files. Default value set: error"));
    EXPECT_TRUE(log.contains("Wrong value of snapshot_type, ignore..."));

    // A non-numeric lvm_snapshot_size is logged and leaves use_snapshot false, but parsing still
    // succeeds.
    m = parsed_module({"-b", "vm", "-e", "lvm_snapshot_size:x"}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(m->use_snapshot);
    EXPECT_TRUE(log.contains(": can't convert x to int"));
}

// module_properties prints one line per capability flag from options, padded to a fixed column,
// and ends with the restriction-list path under the temporary root with no trailing newline.
TEST(ModuleProperties, PrintsFlagsAndRestrictionList) {
    TempRoot root;
    RecordingModule m(kestrel::module::default_module_options());
    // Only differential support is switched off, so its line reads false while the default flags
    // print true.
    m.options.differential_supported = false;
    ::testing::internal::CaptureStdout();
    m.module_properties();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Module properties:\n\n"
              "Only one data source backup operation is allowed at one time       : true\n"
              "Does the module support working in the client's autonomous mode    : true\n"
              "Does the module support incremental backup                         : true\n"
              "Does the module support differential backup                        : false\n"
              "Does this module support deduplication                             : true\n"
              "Does this module support archiving                                 : true\n"
              "Location of the restriction list                                   : " +
                  (root.root / "etc/kestrel_restriction.list.openstack").string());
}

}  // namespace
}  // namespace fw_test
