/*
 * Shared harness for the fuzz targets; setup must come first in each one, since it makes the root
 * the file helpers write under. Once per process, setup creates a temporary root holding etc,
 * var/tasks and log and points KESTREL_ROOT at it. It also sends logging to a logger that formats
 * each line and then drops it, and turns PollWait sleeps into no-ops. write_root_file puts inputs
 * under that root, while named_input and split cut the raw bytes into a name line and answers.
 * ScriptedApi answers requests from those pieces in order, and SilencedStreams points cout and
 * cerr at a discarding buffer for its lifetime.
 */
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>

#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/poll_wait.h"

namespace kestrel::fuzz {

namespace {

// Formats like every destination (the time stamp included) and drops the line.
class NullLogger : public KsDestination::KsLogger {
public:
    int write_log_impl(const std::string&) override { return 0; }
};

class NullBuffer : public std::streambuf {
protected:
    // Returning not_eof(c) reports success, so the stream never enters a failed state.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    // Claims all `count` characters were written while keeping none.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// One buffer shared by every SilencedStreams; it lives for the whole program.
NullBuffer null_buffer;

std::string make_root() {
    // A memory file system keeps the targets that go through files fast.
    std::string base = "/dev/shm";
    if (!std::filesystem::is_directory(base)) {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is set and non-empty; otherwise the base is "/tmp".
        base = (tmp && *tmp) ? tmp : "/tmp";
    }
    std::string pattern = base + "/kestrel-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place in pattern's buffer, so `pattern` then names the created
    // directory.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
    for (const char* sub : {"etc", "var/tasks", "log"}) std::filesystem::create_directories(pattern + "/" + sub);
    return pattern;
}

struct RootRemover {
    std::string path;
    ~RootRemover() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

void setup() {
    // A static initialized by a lambda runs the lambda once per process, even when setup is called
    // for every input.
    static const bool done = [] {
        // As a function-local static, the remover is destroyed at exit and deletes the whole
        // temporary tree.
        static RootRemover root{make_root()};
        ::setenv("KESTREL_ROOT", root.path.c_str(), 1);
        KsLogStream::set_default_loggers(std::make_unique<NullLogger>());
        KsLogStream::log_level_mask_default_loggers_.clear();
        KsLogStream::read_config_ = false;
        KsLogStream::m_logging_enabled = true;
        KsLogStream::global_log_level_ = KsLogLvl::Debug4Mask;
        (void)PollWait::set_sleeper([](std::chrono::milliseconds) {});
        return true;
    }();
    (void)done;
}

std::string write_root_file(const std::string& relative, std::string_view content) {
    std::string path = root_path(relative);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The check comes after the write, so it catches a file that failed to open as well as a
    // failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

std::optional<NamedInput> named_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return std::nullopt;
    // `rest` is a view into `data` and is valid only as long as the fuzzer's buffer. An input of
    // just "\n" gives an empty name and an empty rest.
    return NamedInput{std::string(input.substr(0, line_end)), input.substr(line_end + 1)};
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // With ',' as the separator, "a,,b" gives "a", "", "b". Empty text still gives one empty
        // piece, so the result is never empty.
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pieces;
}

// rdbuf returns the previous buffers, which are kept so the destructor can restore them.
SilencedStreams::SilencedStreams() : out_(std::cout.rdbuf(&null_buffer)), err_(std::cerr.rdbuf(&null_buffer)) {}

SilencedStreams::~SilencedStreams() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
}

ScriptedApi::ScriptedApi(const conf& settings, std::string_view input)
    : curlAPI(settings), answers_(split(input, answer_separator)) {}

int ScriptedApi::process_curl_api_request(const std::string&, openstack::RequestType, std::string& response,
                                          const std::string&, bool, bool) {
    // Once every answer has been used, the request fails the way an unreachable server would.
    if (next_ >= answers_.size()) throw std::runtime_error("Couldn't connect to server");
    std::string_view piece = answers_[next_++];
    http_code = 200;
    // An answer that starts with three digits and a space sets the status, so "404 {}" gives
    // http_code 404 and the body "{}". Any other answer is a 200 with the whole piece as its body.
    if (piece.size() >= 4 && piece[3] == ' ' && std::isdigit(static_cast<unsigned char>(piece[0])) &&
        std::isdigit(static_cast<unsigned char>(piece[1])) && std::isdigit(static_cast<unsigned char>(piece[2]))) {
        http_code = (piece[0] - '0') * 100 + (piece[1] - '0') * 10 + (piece[2] - '0');
        piece.remove_prefix(4);
    }
    response.assign(piece);
    return 0;
}

// Fixed settings for the targets' ScriptedApi, the same for every input.
conf cloud_settings() {
    conf settings;
    settings.identity_url = "https://keystone.example:5000/v3";
    settings.compute_url = "https://nova.example:8774/v2.1";
    settings.volume_url = "https://cinder.example:8776/v3/6f70656e737461636b20697320636f6f6c";
    settings.project_id = "6f70656e737461636b20697320636f6f6c";
    settings.username = "backup";
    settings.password = "secret";
    settings.kestrel_vm_id = "4f3e0d3c-1b0a-4c1e-9a55-1e2d3c4b5a69";
    return settings;
}

}  // namespace kestrel::fuzz
