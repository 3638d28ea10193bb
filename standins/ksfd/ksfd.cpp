// Stand-in of the archiver ksfd for tests and the demo. It understands the
// options the module passes, keeps byte-exact copies of the listed files and
// devices in one archive file, and prints the tagged lines the module reads.
//
//   backup:  -c <file list> (-n <archive file> | -M <media> -N <name>) -m <meta> [-S <reference meta>] [-g <sign>]
//   restore: (-r <archive file> | -R <record id> -M <media>) -d <directory> [-m <meta>]
//   listing: -l <meta> -v 1
//
// Server-mode archives live in $KSFD_STANDIN_MEDIA/<media>/<name> (default
// <root>/var/ksfd_media), and a record id is the archive name.
//
// Test controls (environment):
//   KSFD_STANDIN_ARGS_LOG=<file>  append the arguments, one per line, then "--END--"
//   KSFD_STANDIN_SLEEP_MS=<ms>    sleep after the pid line (to pause or kill it)
//   KSFD_STANDIN_IGNORE_TERM=1    ignore SIGTERM (an archiver that only SIGKILL ends)
//   KSFD_STANDIN_SIGNAL=<n>       kill itself with signal n after the pid line
//   KSFD_STANDIN_EXIT=<code>      exit with this code after doing the work
//   KSFD_STANDIN_FAIL=1           print an error and exit 2 without doing anything
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* archive_magic = "KSFD-STANDIN-ARCHIVE 1";
constexpr const char* meta_magic = "KSFD-STANDIN-META 1";

struct Args {
    std::map<std::string, std::string> values;  // option -> value
    std::set<std::string> flags;
    [[nodiscard]] std::optional<std::string> get(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

const std::set<std::string> options_with_value = {"-a", "-b", "-c", "-p", "-e", "-x", "-S", "-z", "-A", "-n",
                                                  "-m", "-M", "-N", "-T", "-s", "-g", "-X", "-C", "-k", "-r",
                                                  "-R", "-d", "-f", "-l", "-v", "--memory-threshold",
                                                  "--passin", "--sign", "--public-key"};

[[noreturn]] void fail(const std::string& message) {
    std::cout << "ksfd: error: " << message << std::endl;
    std::exit(2);
}

Args parse(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_with_value.count(arg)) {
            if (i + 1 >= argc) fail("option " + arg + " needs a value");
            args.values[arg] = argv[++i];
        } else {
            args.flags.insert(arg);
        }
    }
    return args;
}

std::string root_path(const std::string& relative) {
    const char* env = std::getenv("KESTREL_ROOT");
    std::string root = (env && *env) ? env : "/opt/kestrel";
    return root + "/" + relative;
}

std::string media_path(const std::string& media, const std::string& name) {
    const char* env = std::getenv("KSFD_STANDIN_MEDIA");
    const std::string base = (env && *env) ? env : root_path("var/ksfd_media");
    return base + "/" + media + "/" + name;
}

// Stored names must stay inside the restore directory.
bool is_safe_name(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : fs::path(name))
        if (part == "..") return false;
    return name.find('\n') == std::string::npos;
}

struct Entry {
    std::string source;
    std::string name;
};

std::vector<Entry> read_file_list(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("can't open file list " + path);
    std::string line;
    if (!std::getline(in, line) || line != "KSFD file list:") fail("not a file list: " + path);
    std::vector<Entry> entries;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.rfind("   ", 0) != 0) fail("malformed list line: " + line);
        const std::string body = line.substr(3);
        const auto sep = body.find(" : ");
        if (sep == std::string::npos) fail("malformed list line: " + line);
        Entry entry{body.substr(0, sep), body.substr(sep + 3)};
        if (!is_safe_name(entry.name)) fail("unsafe name: " + entry.name);
        entries.push_back(entry);
    }
    return entries;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("can't read " + path + ": " + std::strerror(errno));
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

struct Stored {
    std::string name;
    std::string data;
};

std::vector<Stored> read_archive(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("can't open archive " + path);
    std::string line;
    if (!std::getline(in, line) || line != archive_magic) fail("not an archive: " + path);
    std::vector<Stored> items;
    while (std::getline(in, line)) {
        if (line == "END") return items;
        std::istringstream header(line);
        std::string tag;
        std::size_t size = 0;
        header >> tag >> size;
        std::string name;
        std::getline(header >> std::ws, name);
        if (tag != "ENTRY" || !is_safe_name(name)) fail("corrupt archive " + path);
        std::string data(size, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size));
        if (!in || in.get() != '\n') fail("truncated archive " + path);
        items.push_back({name, std::move(data)});
    }
    fail("truncated archive " + path);
}

void write_meta(const std::string& path, const std::string& archive, const std::string& reference,
                const std::vector<Stored>& items) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) fail("can't write meta file " + path);
    out << meta_magic << "\n" << "archive " << archive << "\n" << "reference " << reference << "\n";
    for (const auto& item : items) out << "entry " << item.data.size() << " " << item.name << "\n";
    if (!out.flush()) fail("can't write meta file " + path);
}

int backup(const Args& args) {
    const auto list = args.get("-c");
    if (!list) fail("no file list (-c)");
    std::string reference = "-";
    if (const auto ref = args.get("-S")) {
        std::ifstream in(*ref);
        std::string first;
        if (!in || !std::getline(in, first) || first != meta_magic) fail("bad reference meta file " + *ref);
        reference = *ref;
    }
    std::string archive;
    if (const auto name = args.get("-n")) {
        archive = *name;
    } else if (args.get("-M") && args.get("-N")) {
        archive = media_path(*args.get("-M"), *args.get("-N"));
        fs::create_directories(fs::path(archive).parent_path());
    } else {
        fail("no destination (-n or -M/-N)");
    }

    std::vector<Stored> items;
    std::size_t total = 0;
    for (const auto& entry : read_file_list(*list)) {
        items.push_back({entry.name, read_all(entry.source)});
        total += items.back().data.size();
    }
    std::cout << "ksfd stand-in: archiving " << items.size() << " entries to " << archive << std::endl;

    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        if (!out) fail("can't create archive " + archive);
        out << archive_magic << "\n";
        for (const auto& item : items) {
            out << "ENTRY " << item.data.size() << " " << item.name << "\n";
            out.write(item.data.data(), static_cast<std::streamsize>(item.data.size()));
            out << "\n";
        }
        out << "END\n";
        if (!out.flush()) fail("can't write archive " + archive);
    }
    if (const auto meta = args.get("-m")) write_meta(*meta, archive, reference, items);
    if (const auto sign = args.get("-g")) {
        std::ofstream out(*sign, std::ios::trunc);
        out << "stand-in signature of " << archive << "\n";
    }
    std::cout << "Packed: " << total << std::endl;
    return 0;
}

int restore(const Args& args) {
    std::string archive;
    if (const auto file = args.get("-r")) {
        archive = *file;
    } else if (args.get("-R") && args.get("-M")) {
        archive = media_path(*args.get("-M"), *args.get("-R"));
        if (const auto meta = args.get("-m"); meta && !fs::exists(*meta)) fail("no meta file " + *meta);
    } else {
        fail("no source (-r or -R/-M)");
    }
    const auto directory = args.get("-d");
    if (!directory || !fs::is_directory(*directory)) fail("no restore directory (-d)");

    std::size_t total = 0;
    for (const auto& item : read_archive(archive)) {
        const fs::path target = fs::path(*directory) / item.name;
        fs::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(item.data.data(), static_cast<std::streamsize>(item.data.size()));
        if (!out.flush()) fail("can't write " + target.string());
        total += item.data.size();
    }
    std::cout << "Unpacked: " << total << std::endl;
    return 0;
}

int listing(const Args& args) {
    std::ifstream in(*args.get("-l"));
    std::string line;
    if (!in || !std::getline(in, line) || line != meta_magic) fail("bad meta file " + *args.get("-l"));
    while (std::getline(in, line)) {
        if (line.rfind("entry ", 0) == 0) std::cout << line.substr(6) << "\n";
    }
    return 0;
}

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    // A test's typo must not read as 0 ("no failure", "exit 0").
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (*end != '\0' || number < INT_MIN || number > INT_MAX) fail(std::string("bad number in ") + name);
    return static_cast<int>(number);
}

// The kernel discards a default-action SIGTSTP sent to a process group
// without a controlling parent (as under a service manager), so pause the
// way an archiver that honours the module's pause must: stop for real.
void on_terminal_stop(int) { (void)raise(SIGSTOP); }

}  // namespace

int main(int argc, char** argv) {
    (void)signal(SIGTSTP, on_terminal_stop);
    if (env_int("KSFD_STANDIN_IGNORE_TERM", 0) != 0) (void)signal(SIGTERM, SIG_IGN);
    if (const char* log = std::getenv("KSFD_STANDIN_ARGS_LOG"); log && *log) {
        std::ofstream out(log, std::ios::app);
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
        out << "--END--\n";
    }
    const Args args = parse(argc, argv);
    if (args.get("-l")) return listing(args);

    std::cout << "KSFD PID: " << ::getpid() << std::endl;
    if (env_int("KSFD_STANDIN_FAIL", 0) != 0) fail("failure requested");
    if (const int ms = env_int("KSFD_STANDIN_SLEEP_MS", 0); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (const int sig = env_int("KSFD_STANDIN_SIGNAL", 0); sig > 0) ::kill(::getpid(), sig);

    int code = 0;
    try {
        code = (args.get("-r") || args.get("-R")) ? restore(args) : backup(args);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return env_int("KSFD_STANDIN_EXIT", code);
}
