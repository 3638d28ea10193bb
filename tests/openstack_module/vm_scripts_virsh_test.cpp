// Scripts inside the VM over virsh and the guest agent, against the virsh
// stand-in and an ssh stand-in that accepts every login; the script settings
// and the two phases.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "openstack_module/guest_agent.h"
#include "openstack_module/vm_scripts.h"
#include "tests/openstack_module/vm_scripts_support.h"

namespace kestrel_test {
namespace {

using kestrel::openstack::curlAPI_base;
using kestrel::openstack::openstack_module_conf;

// Text that run_script_inside_vm puts in front of its log messages; the expected messages below
// are built from it, e.g. "Error: " + sig + ": internal VM script returned: 3".
const std::string sig = "int KsModuleOpenstack::run_script_inside_vm(...)";
// Log prefix passed to both phase functions; expectations such as "Error: " + prep + ": unable to
// get info for hypervisor cmp1" repeat it.
const std::string prep = "virtual bool KsModuleOpenstack::prepare_resource_before_backup(const bool&)";

/// Answers the hypervisor list with one canned body; nothing goes on the wire.
class HypervisorStub : public curlAPI_base {
public:
    // Ignores the url, counts the call, copies status into the inherited http_code and hands back
    // body, always returning 0; a test sets status to 500 to make the list unreadable while the
    // call itself still reports 0.
    int process_curl_api_request(const std::string& url, kestrel::openstack::RequestType, std::string& response,
                                 const std::string&, bool, bool) override {
        ++requests;
        http_code = status;
        response = body;
        return 0;
    }
    // The .invalid domain never resolves, so these base addresses only give the code under test
    // something to build URLs from.
    std::string get_compute_url() const override { return "http://compute.invalid/v2.1"; }
    std::string get_volume_url() const override { return "http://volume.invalid/v3"; }

    int status = 200;
    std::string body = R"({"hypervisors":[{"hypervisor_hostname":"cmp1","hypervisor_type":"QEMU","host_ip":"10.0.0.5"}]})";
    int requests = 0;
};

class VirshScripts : public ScriptsTestBase {
protected:
    void SetUp() override {
        ScriptsTestBase::SetUp();
        state_ = dir_ / "virsh";
        fs::create_directories(state_);
        // KESTREL_SOURCE_DIR must be defined at build time; copy_file fails if bin/virsh already
        // exists, which a fresh mkdtemp directory rules out.
        fs::copy_file(fs::path(KESTREL_SOURCE_DIR) / "standins/virsh/virsh", bin() / "virsh");
        // Every login to the hypervisor succeeds; the words ssh got are kept.
        write_text(bin() / "ssh",
                   "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '<end>'; } >> '" +
                       (dir_ / "ssh_calls").string() + "'\nexit 0\n",
                   true);
        ::setenv("KS_VIRSH_STATE", state_.c_str(), 1);
        // A non-empty admin name lets the phases ask for the hypervisor;
        // PhasesRunTheTaskScriptsOrTheDefaultScript shows nothing is requested when it is empty.
        config_.admin_name = "admin";
        server_.id = "5d4a1e2c-0000-4000-8000-000000000001";
        server_.name = "web";
        // The instance name matches run()'s default instance, so the phase functions and direct
        // run() calls address the same domain.
        server_.instance_name = "instance-0000002a";
        // The phases look this name up in the hypervisor list; the stub's body lists cmp1, so the
        // lookup finds host_ip 10.0.0.5.
        server_.hypervisor_hostname = "cmp1";
    }
    void TearDown() override {
        ::unsetenv("KS_VIRSH_STATE");
        ScriptsTestBase::TearDown();
    }

    // Replaces config.json; tests reconfigure between phases and expect the new behaviour on the
    // next virsh call.
    void configure(const std::string& json) { write_text(state_ / "config.json", json); }
    /// Recorded virsh calls: argv and the parsed request (null for none).
    std::vector<boost::json::object> calls() {
        std::vector<boost::json::object> out;
        // Each line of calls.jsonl is one JSON object; as_object throws for anything else, and a
        // missing file yields no lines and so an empty list.
        for (const auto& line : read_lines(state_ / "calls.jsonl")) out.push_back(boost::json::parse(line).as_object());
        return out;
    }
    // Only calls whose request is an object count, so the "-v" version check, whose request is
    // null, is skipped; order follows the record.
    std::vector<std::string> agent_commands() {
        std::vector<std::string> out;
        for (const auto& call : calls())
            if (call.at("request").is_object())
                out.emplace_back(call.at("request").at("execute").as_string().c_str());
        return out;
    }
    // arguments_ is what is handed on, and run_script_inside_vm rewrites it: the first test sees
    // "before" come back as "\"before\"".
    int run(const std::string& script, std::string arguments, unsigned timeout = 5,
            const std::string& address = "10.0.0.5", const std::string& instance = "instance-0000002a") {
        arguments_ = std::move(arguments);
        // The timeout bounds the status queries: the failure table shows 3 giving three queries
        // and 0 still giving one.
        return kestrel::openstack::run_script_inside_vm(sig, config_, address, instance, script, arguments_, timeout);
    }
    // Call set for the phase functions, made from config_ with sig as prefix; each phase test
    // builds it once and passes it to both phases.
    kestrel::openstack::VmScriptCalls direct() { return kestrel::openstack::make_vm_script_calls(config_, sig, "ssh"); }

    fs::path state_;
    conf config_;
    server_conf server_;
    // Used by TaskScriptsDecideThePhases; the other phase tests use a local openstack_module_conf
    // with no task scripts set.
    openstack_module_conf settings_;
    HypervisorStub api_;
    // Kept as a member so a test can read the rewritten argument text after run() returns.
    std::string arguments_;
};

TEST_F(VirshScripts, GuestExecThenStatusPollsUntilTheScriptHasExited) {
    configure(R"({"programs":{"/usr/local/bin/freeze.sh":{"exitcode":0,"polls":2,"out":"frozen\n"}}})");
    EXPECT_EQ(run("/usr/local/bin/freeze.sh", "before"), 0) << log().dump();
    EXPECT_EQ(arguments_, "\"before\"");

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 5U);  // -v, guest-exec, three status queries
    EXPECT_EQ(recorded[0].at("argv"), boost::json::parse(R"(["-v"])"));
    // argv[1] is the connection URI built from the address; argv[3] is the instance name.
    EXPECT_EQ(recorded[1].at("argv").as_array()[1], "qemu+ssh://root@10.0.0.5/system");
    EXPECT_EQ(recorded[1].at("argv").as_array()[3], "instance-0000002a");
    EXPECT_EQ(recorded[1].at("request"), boost::json::parse(
        R"({"execute":"guest-exec","arguments":{"path":"/usr/local/bin/freeze.sh","arg":["before"]}})"));
    EXPECT_EQ(recorded[2].at("request"),
              boost::json::parse(R"({"execute":"guest-exec-status","arguments":{"pid":4100}})"));
    EXPECT_TRUE(log().contains("Info: Run command '/usr/local/bin/freeze.sh' with argument '\"before\"' inside VM: "
                               "instance-0000002a, pid: 4100"));

    // 10 ms after the start, then one second between status queries.
    const std::vector<std::chrono::milliseconds> expected{std::chrono::milliseconds(10), std::chrono::seconds(1),
                                                          std::chrono::seconds(1)};
    // The fake sleeper from ScriptsTestBase records waits instead of sleeping; three queries give
    // 10 ms before the first and 1 s before each of the other two.
    EXPECT_EQ(sleeps_, expected);

    // The hypervisor login test: root, no key, the address after "--".
    const auto ssh = read_lines(dir_ / "ssh_calls");
    // The recorder writes one argument per line and then <end>, so this is the whole argv of a
    // single ssh call: root, key only, batch mode, and the address after "--" so it cannot be read
    // as an option.
    const std::vector<std::string> login{"-q", "-l", "root", "-o", "ConnectTimeout=5", "-o",
                                         "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3", "-o",
                                         "PasswordAuthentication=no", "-o", "PubkeyAuthentication=yes", "-o",
                                         "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "--",
                                         "10.0.0.5", "exit 0", "<end>"};
    EXPECT_EQ(ssh, login);
}

// Each case must return 1, log its message and make exactly status_queries guest-exec-status
// calls; messages that start with ": " match at any log level.
TEST_F(VirshScripts, FailuresGiveOneWithTheirMessage) {
    struct Case {
        const char* name;
        const char* config;
        const char* script;
        unsigned timeout;
        const char* message;
        std::size_t status_queries;
    };
    // Two cases show the timeout rule: a script that never exits gets three queries with timeout
    // 3, and timeout 0 still gets one.
    const Case cases[] = {
        {"exit code 3", R"({"programs":{"/s.sh":{"exitcode":3}}})", "/s.sh", 5,
         "Error: " "int KsModuleOpenstack::run_script_inside_vm(...): internal VM script returned: 3", 1},
        {"never exits", R"({"programs":{"/s.sh":{"polls":-1}}})", "/s.sh", 3,
         ": internal VM script execution timed out", 3},
        {"time-out 0 asks once", R"({"programs":{"/s.sh":{"polls":-1}}})", "/s.sh", 0,
         ": internal VM script execution timed out", 1},
        {"no virsh", R"({"version_exit":127})", "/s.sh", 5, "Warning: " "int KsModuleOpenstack::run_script_inside_vm(...)"
         ": virsh doesn't installed. Install it first", 0},
        {"start refused", R"({"exec_exit":1})", "/s.sh", 5,
         "Error: int KsModuleOpenstack::run_script_inside_vm(...): can't execute script inside VM "
         "'instance-0000002a'. virsh returned: 1 with error: 'error: Guest agent is not responding\n'", 0},
        {"test refused is Info", R"({"exec_exit":1})", "test", 1,
         "Info: int KsModuleOpenstack::run_script_inside_vm(...): can't execute command  test inside the VM "
         "'instance-0000002a'. virsh returned: 1", 0},
        {"status refused", R"({"status_exit":1})", "/s.sh", 5, ": can't get exec status of running script. virsh "
         "returned: 1 with error: 'error: Guest agent is not responding\n'", 1},
        {"return not an object", R"({"status_answer":"{\"return\":[1]}"})", "/s.sh", 5,
         ": json value is not an object", 1},
        {"return empty", R"({"status_answer":"{\"return\":{}}"})", "/s.sh", 5,
         ": json object is empty. Expected virsh command exec info", 1},
        {"no exit code", R"({"status_answer":"{\"return\":{\"exited\":true}}"})", "/s.sh", 5,
         ": got empty exit code for executed script", 1},
        {"no pid", R"({"start_answer":"{\"return\":{}}"})", "/s.sh", 5, ": no process id in the answer of virsh", 0},
        {"pid with extra members", R"({"start_answer":"{\"return\":{\"pid\":7,\"x\":1}}"})", "/s.sh", 5,
         ": no process id in the answer of virsh", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_ / "calls.jsonl");
        fs::remove(state_ / "state.json");
        log().clear();
        configure(c.config);
        EXPECT_EQ(run(c.script, "before", c.timeout), 1);
        EXPECT_TRUE(log().contains(c.message)) << log().dump();
        std::size_t queries = 0;
        // The comparison adds 0 or 1, counting only status queries and not the guest-exec.
        for (const auto& command : agent_commands()) queries += command == "guest-exec-status";
        EXPECT_EQ(queries, c.status_queries);
    }
}

TEST_F(VirshScripts, NullClientOrUnusableAddressRunsNothing) {
    // Without a client the hypervisor is unknown: the before phase fails
    // before any script.
    openstack_module_conf settings;
    kestrel::openstack::VmScriptState state;
    // With a null client the hypervisor lookup fails first, so no virsh call is made and
    // calls.jsonl is never created.
    EXPECT_FALSE(
        kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, nullptr, direct(), state));
    EXPECT_TRUE(log().contains("Error: " + prep + ": unable to get info for hypervisor cmp1")) << log().dump();
    EXPECT_FALSE(fs::exists(state_ / "calls.jsonl"));

    // A URI option smuggled in through the address never reaches virsh.
    EXPECT_EQ(run("/s.sh", "before", 5, "10.0.0.5/system?command=/tmp/evil&x="), 1);
    EXPECT_TRUE(log().contains(": hypervisor address is not usable in a connection URI:")) << log().dump();
    EXPECT_TRUE(agent_commands().empty());
}

TEST_F(VirshScripts, HostileValuesReachVirshAndTheAgentLiterally) {
    const std::string pwned = (dir_ / "pwned").string();
    // evil holds quotes, $( ) and backticks that would each create pwned if any shell evaluated
    // them; the instance also starts with '-' so it could pass for an option.
    const std::string evil = "x' \"; touch " + pwned + "; $(touch " + pwned + ") `touch " + pwned + "` -rf";
    const std::string instance = "-" + evil;
    const std::string script = "/opt/my scripts/" + evil;
    const std::string arguments = "-a " + evil;
    EXPECT_EQ(run(script, arguments, 5, "10.0.0.5", instance), 0) << log().dump();
    // pwned being absent shows no shell evaluated the script, instance or arguments.
    EXPECT_FALSE(fs::exists(pwned));

    const auto recorded = calls();
    ASSERT_GE(recorded.size(), 2U);
    // The instance arrives as one argv word, byte for byte.
    EXPECT_EQ(recorded[1].at("argv").as_array()[3].as_string(), instance);
    const auto& request = recorded[1].at("request").at("arguments").as_object();
    EXPECT_EQ(request.at("path").as_string(), script);
    // Split at blanks only; each word is one JSON string, quotes escaped.
    boost::json::array words;
    std::string word;
    for (const char c : arguments + " ") {
        if (c == ' ') {
            words.emplace_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    EXPECT_EQ(request.at("arg").as_array(), words);
}

TEST(VirshHelpers, ArgumentListPidTextAndUri) {
    using kestrel::openstack::agent_argument_list;
    // Words split at blanks become quoted strings joined by ", "; two blanks give an empty word,
    // and "" gives one empty word.
    EXPECT_EQ(agent_argument_list("-f /opt/kestrel/scripts/openstack.sh"),
              "\"-f\", \"/opt/kestrel/scripts/openstack.sh\"");
    EXPECT_EQ(agent_argument_list("a  b"), "\"a\", \"\", \"b\"");
    EXPECT_EQ(agent_argument_list(""), "\"\"");

    using kestrel::openstack::agent_pid_text;
    // The pid text is what follows "pid": up to the closing brace, keeping a leading space and
    // ignoring trailing newlines; no pid gives "".
    EXPECT_EQ(agent_pid_text("{\"return\":{\"pid\":1234}}\n"), "1234");
    EXPECT_EQ(agent_pid_text("{\"return\":{\"pid\": 1234}}\n\n"), " 1234");
    EXPECT_EQ(agent_pid_text("{\"return\":{}}"), "");

    using kestrel::openstack::hypervisor_uri;
    // IPv6 addresses are bracketed; a host starting with '-' or an empty host gives "", which
    // callers treat as unusable.
    EXPECT_EQ(hypervisor_uri("cmp-1.example"), "qemu+ssh://root@cmp-1.example/system");
    EXPECT_EQ(hypervisor_uri("fd00::5"), "qemu+ssh://root@[fd00::5]/system");
    EXPECT_EQ(hypervisor_uri("-oProxyCommand=x"), "");
    EXPECT_EQ(hypervisor_uri(""), "");
}

// Only {"return": N} counts as a freeze's or thaw's answer.
TEST(VirshHelpers, AgentCountAnswers) {
    const struct {
        const char* answer;
        bool read;
        long long count;
    } cases[] = {
        {"{\"return\":2}\n", true, 2},
        {"{\"return\": 0}", true, 0},
        {"{\"return\":\"frozen\"}", false, 0},
        {"{\"return\":{}}", false, 0},
        {"{\"error\":{\"class\":\"GenericError\",\"desc\":\"failed\"}}", false, 0},
        {"error: Guest agent is not responding", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // count starts at -1 so a true result must have stored the value; it is compared only when
        // the answer is readable.
        long long count = -1;
        EXPECT_EQ(kestrel::openstack::read_agent_count(c.answer, count), c.read) << c.answer;
        if (c.read) EXPECT_EQ(count, c.count) << c.answer;
    }
}

TEST(VmScriptSettings, SpecialsAndTheTimeOutRange) {
    LogCapture log;
    openstack_module_conf settings;
    // With no keys the scripts stay empty and the timeout is 5.
    kestrel::openstack::read_script_settings({}, settings);
    EXPECT_TRUE(settings.script_before_snapshot.empty());
    EXPECT_EQ(settings.execution_script_timeout, 5);

    kestrel::openstack::read_script_settings(
        {{"script_before_snapshot", "/b.sh"}, {"script_after_snapshot", "/a.sh"}, {"execution_script_timeout", "600"}},
        settings);
    EXPECT_EQ(settings.script_before_snapshot, "/b.sh");
    EXPECT_EQ(settings.script_after_snapshot, "/a.sh");
    EXPECT_EQ(settings.execution_script_timeout, 600);
    EXPECT_TRUE(log.lines().empty());

    // Zero, above 600, negative and an overflowing number all fall back to 5 with exactly two Info
    // lines.
    for (const char* value : {"0", "601", "-5", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        log.clear();
        kestrel::openstack::read_script_settings({{"execution_script_timeout", value}}, settings);
        EXPECT_EQ(settings.execution_script_timeout, 5);
        ASSERT_EQ(log.lines().size(), 2U);
        EXPECT_EQ(log.lines()[0], std::string("Info: Selected value '") + value +
                                      "' for parameter 'execution_script_timeout' is out of range [1, 600]");
        EXPECT_EQ(log.lines()[1], "Info: The default value will be used: 5 (seconds)");
    }
    // "12s" reads as 12, so trailing text after digits is accepted, while "abc" with no leading
    // digits throws invalid_argument.
    kestrel::openstack::read_script_settings({{"execution_script_timeout", "12s"}}, settings);
    EXPECT_EQ(settings.execution_script_timeout, 12);
    EXPECT_THROW(kestrel::openstack::read_script_settings({{"execution_script_timeout", "abc"}}, settings),
                 std::invalid_argument);
}

TEST_F(VirshScripts, PhasesRunTheTaskScriptsOrTheDefaultScript) {
    openstack_module_conf settings;
    kestrel::openstack::VmScriptState state;
    const auto calls_ = direct();

    // No admin: nothing is asked or run.
    config_.admin_name.clear();
    // With no admin name the before phase succeeds without any API request, logging only the
    // transport.
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, &api_, calls_, state));
    EXPECT_EQ(api_.requests, 0);
    EXPECT_TRUE(log().contains("Info: Transport for remote script: virsh"));
    config_.admin_name = "admin";

    // A KVM hypervisor: nothing is run.
    api_.body = R"({"hypervisors":[{"hypervisor_hostname":"cmp1","hypervisor_type":"KVM","host_ip":"10.0.0.5"}]})";
    // A KVM hypervisor lets both phases succeed with no agent command, while the QEMU body
    // restored below leads to runs.
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, &api_, calls_, state));
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings, server_, calls_, state));
    EXPECT_TRUE(agent_commands().empty());

    // The hypervisor list cannot be read.
    api_.status = 500;
    // HTTP 500 fails the before phase even though the stub's call returns 0.
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, &api_, calls_, state));
    EXPECT_TRUE(log().contains("Error: " + prep + ": unable to get info for hypervisor cmp1")) << log().dump();
    api_.status = 200;
    api_.body = R"({"hypervisors":[{"hypervisor_hostname":"cmp1","hypervisor_type":"QEMU","host_ip":"10.0.0.5"}]})";

    // No task script and no default script: the test runs once, fails, and
    // neither phase runs anything else.
    configure(R"({"programs":{"test":{"exitcode":1}}})");
    fs::remove(state_ / "calls.jsonl");
    // "test -f" probes for the default script; exit 1 leaves default_script_exists false, so both
    // phases still succeed and the after phase runs nothing.
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, &api_, calls_, state));
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings, server_, calls_, state));
    EXPECT_FALSE(state.default_script_exists);
    EXPECT_EQ(agent_commands(), (std::vector<std::string>{"guest-exec", "guest-exec-status"}));
    EXPECT_EQ(calls()[1].at("request").at("arguments"),
              boost::json::parse(R"({"path":"test","arg":["-f","/opt/kestrel/scripts/openstack.sh"]})"));
    EXPECT_TRUE(log().contains(": internal VM script returned: 1"));

    // The default script exists: it runs with "before" and then "after".
    configure(R"({"programs":{"test":{"exitcode":0}}})");
    fs::remove(state_ / "calls.jsonl");
    // Exit 0 sets default_script_exists in state, which the after phase reads to run the default
    // script with "after"; state carries this across phases.
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings, server_, &api_, calls_, state));
    EXPECT_TRUE(state.default_script_exists);
    EXPECT_TRUE(log().contains("Info: Default script exists in VM: /opt/kestrel/scripts/openstack.sh"));
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings, server_, calls_, state));
    std::vector<std::string> runs;
    // guest-exec arguments are serialized to text so the three runs compare in order.
    for (const auto& call : calls())
        if (call.at("request").is_object() && call.at("request").at("execute") == "guest-exec")
            runs.push_back(boost::json::serialize(call.at("request").at("arguments")));
    EXPECT_EQ(runs, (std::vector<std::string>{
                        R"({"path":"test","arg":["-f","/opt/kestrel/scripts/openstack.sh"]})",
                        R"({"path":"/opt/kestrel/scripts/openstack.sh","arg":["before"]})",
                        R"({"path":"/opt/kestrel/scripts/openstack.sh","arg":["after"]})"}));
}

TEST_F(VirshScripts, TaskScriptsDecideThePhases) {
    settings_.script_before_snapshot = "/b.sh";
    settings_.script_after_snapshot = "/a.sh";
    kestrel::openstack::VmScriptState state;
    const auto calls_ = direct();

    configure(R"({"programs":{"/b.sh":{"exitcode":3},"/a.sh":{"exitcode":0}}})");
    // With task scripts set, the before script's exit code 3 fails the before phase.
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings_, server_, &api_, calls_, state));
    EXPECT_TRUE(log().contains(": internal VM script returned: 3"));

    configure(R"({"programs":{"/b.sh":{"exitcode":0},"/a.sh":{"exitcode":4}}})");
    EXPECT_TRUE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings_, server_, &api_, calls_, state));
    // Exit 4 from the after script fails the after phase; no "test" probe is made with task
    // scripts.
    EXPECT_FALSE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings_, server_, calls_, state));
    for (const auto& command : agent_commands()) EXPECT_NE(command, "test");  // no existence test with a task script

    config_.script_transport = "telnet";
    // An unknown transport fails the before phase with an error, yet the after phase with the same
    // configuration returns true.
    EXPECT_FALSE(kestrel::openstack::run_script_before_snapshot(prep, config_, settings_, server_, &api_, calls_, state));
    EXPECT_TRUE(log().contains("Error: " + prep + ": uknown script transport specified: 'telnet'"));
    EXPECT_TRUE(kestrel::openstack::run_script_after_snapshot(prep, config_, settings_, server_, calls_, state));
}

}  // namespace
}  // namespace kestrel_test
