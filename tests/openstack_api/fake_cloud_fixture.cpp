/*
 * Runs a Python fake OpenStack cloud as a child process for tests and drives it over HTTP. The
 * constructor makes a private temp directory, optionally builds a test CA and server certificate
 * there, and starts the fake with port 0. It then polls until the fake writes the ports it
 * actually bound. control() sends JSON to the fake's /_fake endpoints over plain http, and reset,
 * config, fault, requests and the state lookups all go through it. make_conf turns the fake's
 * state into client settings, and secrets_of lists the strings a log must never contain. The
 * destructor stops the child and deletes the directory.
 */
#include "openstack_api/fake_cloud_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/json.hpp>

#include "openstack_api/json_helpers.h"

extern char** environ;

namespace kestrel_test {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

fs::path make_private_dir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700. The
    // modified buffer therefore is the path.
    std::string pattern = (fs::temp_directory_path() / "ks_fake_cloud_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs argv to completion with stdout and stderr into `log`; its exit status.
int run_program(const std::vector<std::string>& args, const fs::path& log, pid_t* started = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND lets make_test_ca.sh and the fake cloud share one log file without overwriting each
    // other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // stderr is duplicated onto the same file, so error output ends up in the text the constructor
    // puts into its exceptions.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    if (started != nullptr) {
        *started = pid;
        return 0;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status, so it is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This is the curl write callback. Returning size*count tells curl that every byte was consumed;
// any other value would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

FakeCloud::FakeCloud(bool with_https, const std::string& cert_names) : dir_(make_private_dir()) {
    const fs::path source = KESTREL_SOURCE_DIR "/standins/fake_cloud";
    const fs::path log = dir_ / "fake_cloud.log";
    // image data inside the fixture's directory, so it goes with it even
    // when the fake has to be killed
    std::vector<std::string> args{"python3", (source / "fake_cloud.py").string(), "--port-file",
                                  (dir_ / "ports.json").string(), "--http-port", "0",
                                  "--data-dir", (dir_ / "data").string()};
    if (with_https) {
        std::vector<std::string> make_ca{"sh", (source / "make_test_ca.sh").string(), dir_.string()};
        // The optional names go to the CA script as one extra argument, for example
        // "DNS:other.kestrel.test" in the host-name test.
        if (!cert_names.empty()) make_ca.push_back(cert_names);
        if (run_program(make_ca, log) != 0) {
            throw std::runtime_error("make_test_ca.sh failed: " + read_all(log));
        }
        for (const char* a : {"--https-port", "0", "--cert"}) args.emplace_back(a);
        args.push_back((dir_ / "server.pem").string());
        args.emplace_back("--key");
        args.push_back((dir_ / "server.key").string());
    }
    // Port 0 lets the OS pick free ports. The real ports are read back from ports.json.
    run_program(args, log, &pid_);

    // The port file appears (renamed into place) once both ports listen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "ports.json")) {
        int status = 0;
        // If the child has already exited, it is reaped here and pid_ is cleared, so stop() will
        // not signal a reused pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("fake cloud exited: " + read_all(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // On timeout the child is still running, so it is stopped before throwing.
            stop();
            throw std::runtime_error("fake cloud did not start: " + read_all(log));
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto ports = boost::json::parse(read_all(dir_ / "ports.json")).as_object();
    http_port_ = static_cast<int>(ports.at("http").to_number<std::int64_t>());
    // The https port is read only when the fake was started with --https-port.
    if (with_https) https_port_ = static_cast<int>(ports.at("https").to_number<std::int64_t>());
}

FakeCloud::~FakeCloud() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void FakeCloud::stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets up to 250 polls of 20 ms, about 5 seconds, before SIGKILL and a blocking wait.
    for (int i = 0; i < 250; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string FakeCloud::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

std::string FakeCloud::https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

// When https_port_ is 0, an empty path is returned instead of the CA file.
std::string FakeCloud::ca_file() const { return https_port_ != 0 ? (dir_ / "ca.pem").string() : std::string(); }

// control() always uses the plain-http port, so controlling the fake never depends on TLS
// settings. It throws on transport errors and on statuses outside 200–299. A response body that is
// not JSON yields a null value.
boost::json::value FakeCloud::control(const std::string& method, const std::string& path, const std::string& body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw std::runtime_error("curl_easy_init failed");
    const std::string url = http_base() + path;
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers);
    // Only non-GET requests carry the body. POSTFIELDSIZE is set so curl sends exactly body.size()
    // bytes.
    if (method != "GET") {
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(handle.get());
    // The header list is freed only after the transfer, because curl reads it during
    // curl_easy_perform.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        throw std::runtime_error(method + " " + path + ": status " + std::to_string(status) + ": " + answer);
    }
    boost::system::error_code error;
    auto value = boost::json::parse(answer, error);
    return error ? boost::json::value() : value;
}

void FakeCloud::reset() { control("POST", "/_fake/reset", "{}"); }

void FakeCloud::config(const std::string& json) { control("POST", "/_fake/config", json); }

void FakeCloud::fault(const std::string& json) { control("POST", "/_fake/fault", json); }

boost::json::array FakeCloud::requests() { return control("GET", "/_fake/requests").at("requests").as_array(); }

std::string FakeCloud::project_id(const std::string& name) {
    return std::string(control("GET", "/_fake/state").at("projects").at(name).as_string());
}

// This fetches /_fake/state twice, once for the "demo" project id and once for the VM id. The
// volume URL embeds that project id.
conf FakeCloud::make_conf(bool https) {
    conf settings;
    const std::string base = https ? https_base() : http_base();
    const std::string project = project_id("demo");
    settings.identity_url = base + "/identity/v3";
    settings.compute_url = base + "/compute/v2.1";
    settings.volume_url = base + "/volume/v3/" + project;
    settings.image_url = base + "/image";
    settings.project_id = project;
    settings.username = "demo";
    settings.password = "demo-secret";
    settings.admin_name = "admin";
    settings.admin_password = "admin-secret";
    settings.domain = "Default";
    settings.kestrel_vm_id = std::string(control("GET", "/_fake/state").at("kestrel_vm_id").as_string());
    settings.current_host = settings.kestrel_vm_id;
    // ca_info is set only for https settings.
    if (https) settings.ca_info = ca_file();
    settings.timeout = 10;
    return settings;
}

std::vector<std::string> secrets_of(const conf& settings) {
    std::vector<std::string> secrets{"gAAAAA"};  // fake_cloud.py starts every token so
    for (const std::string* password : {&settings.password, &settings.admin_password,
                                        &settings.application_credential_secret,
                                        &settings.admin_application_credential_secret}) {
        // An empty secret is skipped, since an empty string would match any log.
        if (password->empty()) continue;
        secrets.push_back(*password);
        const std::string literal = kestrel::openstack::json_string_literal(*password);
        // The secret's JSON string literal minus its first and last characters is added too. If
        // the literal is "a\"b", for example, the substring a\"b is checked, which catches a
        // secret leaked inside a logged JSON body.
        secrets.push_back(literal.substr(1, literal.size() - 2));
    }
    return secrets;
}

}  // namespace kestrel_test
