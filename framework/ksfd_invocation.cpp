// Archiver invocation: task file names, the backup, restore and listing
// command lines, running ksfd through a pipe and decoding its status.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "framework/command_words.h"
#include "framework/ks_module_universal.h"
#include "logging/ks_log.h"
#include "utils/kestrel_root.h"
#include "utils/no_follow.h"
#include "utils/process.h"
#include "utils/quoting.h"
#include "utils/scope_exit.h"
#include "utils/shutdown.h"

namespace fs = boost::filesystem;
using kestrel::module::command_word;
using kestrel::module::shielded_word;

namespace {

// The archiver runs as long as the copy takes, but what it says besides its
// tagged lines only feeds the log: its tail is enough, and a line without an
// end must not grow without bound.
constexpr std::size_t archiver_output_cap = 64U << 10;

// Each path is resolved under the installation root by kestrel::root_path; the two key paths below
// are excluded from every backup and also passed for signing.
std::string ksfd_path() { return kestrel::root_path("bin/ksfd"); }
std::string master_key_path() { return kestrel::root_path("keys/master-key"); }
std::string secret_key_path() { return kestrel::root_path("keys/secret-key.pem"); }

// Gives lowercase hex digits without a prefix, e.g. 100 gives "64"; the log lines add the "0x"
// themselves.
std::string hex(unsigned value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Adds the encryption words unless the archive is unencrypted; an encrypted
// one needs a key file that exists.
[[nodiscard]] bool add_crypto_options(const KsModuleOptions& options, std::string& command, std::string& error) {
    // "nocrypt" is the only value that skips the key checks and adds no -C or -k words.
    if (options.crypto == "nocrypt") return true;
    if (options.key_file.empty()) {
        error = "you must define key file";
        return false;
    }
    // Without an error_code argument, fs::exists throws filesystem_error when the status query
    // fails for a reason other than absence.
    if (!fs::exists(options.key_file)) {
        error = "there is no key file: " + options.key_file;
        return false;
    }
    command += " -C " + command_word(options.crypto) + " -k " + command_word(options.key_file);
    return true;
}

}  // namespace

// ---- file names ----

std::string KsModuleUniversal::archive_filename() const {
    // E.g. directory "/tmp/op" and name "a1" give "/tmp/op/a1.ksfd" in autonomous mode and
    // "/tmp/op/a1" otherwise.
    std::string name = options.tmp_operation_directory + "/" + options.archive_name;
    if (options.autonomous) name += ".ksfd";
    return name;
}

std::string KsModuleUniversal::snapshot_filename() const {
    return options.tmp_operation_directory + "/" + options.archive_name + ".snap";
}

std::string KsModuleUniversal::snapshot_directory_path() const {
    return options.tmp_operation_directory + "/" + options.archive_name + ".snap_dir";
}

std::string KsModuleUniversal::leveldb_directory_path() const { return snapshot_directory_path() + "/leveldb"; }

// The meta file lies inside the snapshot directory: "/tmp/op" and "a1" give
// "/tmp/op/a1.snap_dir/a1.meta", next to "/tmp/op/a1.snap_dir/leveldb".
std::string KsModuleUniversal::meta_filename() const {
    return snapshot_directory_path() + "/" + options.archive_name + ".meta";
}

// ---- small helpers ----

void KsModuleUniversal::init_ksfd_flags() {
    // This list serves twice: parce_param_string stores only these names in ksfd_flags, so it must
    // be filled before parsing, and add_ksfd_options_to_command emits them in this order.
    ksfd_flag_names = {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup",
                       "memory_threshold",   "deny_memory_exceed",  "deduplication"};
}

// Maps the -z option values 1..4 to archiver mode names; any other number yields a message text
// naming it rather than a mode.
std::string KsModuleUniversal::compress_mode_str(unsigned mode) {
    switch (mode) {
    case 1:
        return "None";
    case 2:
        return "fast";
    case 3:
        return "optimal";
    case 4:
        return "best";
    default:
        return "Wrong or deprecated compression type: " + std::to_string(mode);
    }
}

void KsModuleUniversal::shield_string_for_command(std::string& text) {
    static constexpr std::string_view special = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
    std::string shielded;
    shielded.reserve(text.size() * 2);
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) shielded += '\\';
        shielded += c;
    }
    text = std::move(shielded);
}

// Builds name:value pairs only for flags that were set, in the order of ksfd_flag_names rather
// than the map's order; e.g. worker_parallelism 4 and deduplication 1 give
// "worker_parallelism:4,deduplication:1", and with no flag set no -e word is added.
void KsModuleUniversal::add_ksfd_options_to_command(std::string& command) const {
    std::string list;
    for (const std::string& name : ksfd_flag_names) {
        auto it = ksfd_flags.find(name);
        if (it == ksfd_flags.end()) continue;
        list += name + ":" + it->second + ",";
    }
    if (list.empty()) return;
    list.pop_back();
    command += " -e " + command_word(list);
}

bool KsModuleUniversal::add_to_ksfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries,
                                              bool append) {
    // One entry per line: a line break inside a name would smuggle another
    // entry into the archiver's list.
    for (const auto& [key, value] : entries) {
        // All entries are checked before any text is built, so a rejected batch writes nothing.
        if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << "line break in ksfd file list entry: " << kestrel::as_quoted(key);
            return false;
        }
    }
    std::string text;
    // The header is written only when the file is replaced; appending adds bare entry lines, each
    // three spaces, key, " : " and value.
    if (!append) {
        KS_LOG(KsLogLvl::Info) << "Adding record to ksfd file list: " << "KSFD file list:" << std::endl;
        text += "KSFD file list:\n";
    }
    for (const auto& [key, value] : entries) {
        KS_LOG(KsLogLvl::Info) << "Adding record to ksfd file list: " << key << " : " << value << std::endl;
        text += "   " + key + " : " + value + "\n";
    }
    // The list lies in the operation directory: a link there is refused.
    std::string error;
    if (ks_utils_common::write_file_no_follow(path, text, append, error)) return true;
    KS_LOG_FN(KsLogLvl::Error) << ": " << "can't create ksfd list file: " << error;
    return false;
}

std::string KsModuleUniversal::listing_command() const {
    const std::string meta = meta_filename();
    // A meta path that is a plain word is wrapped in double quotes; any other goes through
    // command_word.
    const std::string quoted = kestrel::module::is_plain_word(meta) ? "\"" + meta + "\"" : command_word(meta);
    return ksfd_path() + " -l " + quoted + " -v 1";
}

// ---- backup ----

bool KsModuleUniversal::make_backup_cmd_common(std::string& command) {
    // The shell changes to the root directory first, so any relative path in the command, such as
    // the "." below, resolves from "/".
    command = "cd / && " + ksfd_path();
    // A hash length of 256 selects -2; every other value, 512 included, selects -5.
    const std::string hash_switch = hash_length == 256 ? " -2 " : " -5 ";
    const std::string block = std::to_string(block_size);
    const std::string hash = command_word(hash_algorithm);
    boost::system::error_code ec;
    // A resource list file, when set, takes precedence over the resource and must exist and be a
    // regular file; with the error_code overloads a failed check returns false instead of
    // throwing.
    if (!options.resource_list_file.empty()) {
        if (!fs::exists(options.resource_list_file, ec)) {
            KS_LOG_FN(KsLogLvl::Error) << ": resource list file doesn't exist: " << options.resource_list_file;
            return false;
        }
        if (!fs::is_regular_file(options.resource_list_file, ec)) {
            KS_LOG_FN(KsLogLvl::Error) << ": resource list file is not a regular file: " << options.resource_list_file;
            return false;
        }
        command += " -a " + hash + hash_switch + " -b " + block + " -c " + command_word(options.resource_list_file);
    } else if (fs::is_directory(options.resource, ec)) {
        // A directory resource is passed as "."; any other resource is passed by its own name.
        command += " -a " + hash + hash_switch + " -b " + block + " -c . ";
    } else {
        command += " -a " + hash + hash_switch + " -b " + block + " -c " + command_word(options.resource);
    }
    if (options.parallelism != 1) command += " -p " + std::to_string(options.parallelism);
    add_ksfd_options_to_command(command);

    // The master and secret key files are always excluded; local restrictions, when enabled, are
    // appended after another comma.
    std::string excluded = master_key_path() + "," + secret_key_path();
    if (options.local_restrictions) {
        excluded += ",";
        bool first = true;
        for (const std::string& restricted : read_local_restrictions()) {
            if (!first) excluded += ",";
            excluded += restricted;
            first = false;
        }
    }
    command += " -x " + command_word(excluded);
    if (numeric_owner) command += " --numeric-owner";

    // Type 1 (full) needs nothing more; 2 and 3 need the unpacked reference snapshot's meta file;
    // any other type aborts the command.
    switch (options.backup_type) {
    case 1:
        break;
    case 2:
    case 3:
        if (options.unpacked_snapshot.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": you must define reference snapshot name (-s option)";
            return false;
        }
        command += " -S " + command_word(options.unpacked_snapshot);
        break;
    default:
        KS_LOG_FN(KsLogLvl::Error) << ": wrong backup type: " << options.backup_type;
        return false;
    }
    // 0 omits -z; the default value 1 still passes the mode "None", and 3 passes "optimal".
    if (options.compress != 0) command += " -z " + command_word(compress_mode_str(options.compress));
    if (options.memory_threshold != 0) command += " --memory-threshold " + std::to_string(options.memory_threshold);
    command += " -A " + std::to_string(options.changing_files);
    return true;
}

bool KsModuleUniversal::make_backup() {
    // remote_backup_host is never set in this system: archives are always
    // written by a local archiver.
    return make_backup_locally();
}

// Common words first, then the destination: an autonomous archive file plus meta file, or the
// media server, archive name, task, secret and meta file.
bool KsModuleUniversal::make_backup_command(std::string& command) {
    if (!make_backup_cmd_common(command)) return false;
    if (options.autonomous) {
        command += " -n " + command_word(archive_filename()) + " -m " + command_word(meta_filename());
    } else {
        command += " -M " + command_word(options.media_server) + " -N " + command_word(options.archive_name) +
                   " -T " + command_word(options.task_id);
        command += " -s " + command_word(get_task_secret());
        command += " -m " + command_word(meta_filename());
    }
    // With --dgst the archiver is given the signature file name, the master key path for --passin
    // and the secret key for --sign.
    if (options.dgst) {
        command += " -g " + command_word(archive_sign_filename());
        command += " --passin " + command_word(master_key_path());
        command += " --sign " + command_word(secret_key_path());
    }
    // -X is added only when restrictions are enabled and the list file exists at the time the
    // command is built.
    if (options.local_restrictions && fs::exists(options.restriction_list_path))
        command += " -X " + command_word(options.restriction_list_path);
    std::string error;
    // Crypto words go last before the redirection; a missing key file fails the whole command.
    if (!add_crypto_options(options, command, error)) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << error;
        return false;
    }
    // Standard error is merged into the pipe so that every archiver line reaches the line parser
    // and the output tail.
    command += " 2>&1";
    return true;
}

// Builds the command, runs it and logs the command with the output tail on failure; filesystem and
// other exceptions while building or running become a false result.
bool KsModuleUniversal::make_backup_locally() {
    try {
        std::string command;
        if (!make_backup_command(command)) return false;
        std::string output;
        std::string last_value;
        ::umask(022);
        // The 022 mask during the run lets files the archiver creates be read by group and others;
        // afterwards the mask is set to 077, not to the one in effect before.
        const bool ok = run_ksfd_command(command, output, ksfd_pid, last_value);
        ::umask(077);
        if (!ok) {
            KS_LOG_FN(KsLogLvl::Error) << ": " << command;
            KS_LOG(KsLogLvl::Error) << "ksfd out: " << output;
        }
        return ok;
    } catch (const fs::filesystem_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": filesystem error: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception: " << e.what();
    }
    return false;
}

// ---- restore command ----

bool KsModuleUniversal::make_restore_cmd(std::string& command, bool replica) {
    // Restore shares the hash and block words with backup but does not change to the root
    // directory first.
    command = ksfd_path() + " -a " + command_word(hash_algorithm) + (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
              std::to_string(block_size);
    // Autonomous restore names the archive with -r; otherwise the record ID, media server, task,
    // secret and unpacked snapshot are given.
    if (options.autonomous) {
        command += " -r " + command_word(options.archive_name);
    } else {
        command += " -R " + command_word(options.record_id);
        command += " -M " + command_word(options.media_server) + " -T " + command_word(options.task_id);
        command += " -s " + command_word(get_task_secret());
        command += " -m " + shielded_word(options.unpacked_snapshot);
    }
    command += " -d " + shielded_word(options.tmp_operation_directory);
    std::string error;
    if (!add_crypto_options(options, command, error)) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << error;
        return false;
    }
    // A replica restore adds -E; a granular restore passes its list with -f.
    if (replica) command += " -E ";
    if (options.parallelism != 1) command += " -p " + std::to_string(options.parallelism);
    if (!options.granular_list.empty()) command += " -f " + shielded_word(options.granular_list);
    if (options.set_to_numeric) command += " --set-to-numeric";
    add_ksfd_options_to_command(command);
    command += " 2>&1";
    return true;
}

// ---- running ----

bool KsModuleUniversal::run_ksfd_command(const std::string& command, std::string& output, pid_t& pid,
                                         std::string& last_value) {
    // Lines starting with these tags are echoed to standard output and kept out of the output
    // tail.
    static constexpr std::string_view pid_tag = "KSFD PID: ";
    static constexpr std::string_view packed_tag = "Packed: ";
    static constexpr std::string_view unpacked_tag = "Unpacked: ";
    static constexpr std::string_view transferred_tag = "Transferred: ";
    try {
        KS_LOG_FN(KsLogLvl::Info) << ":ksfd command: " << command << std::endl;
        // Every outside value in the command is one shell word (command_word).
        // A process group of its own: pause, continue and a shutdown reach
        // the archiver with everything it started.
        ks_utils_common::GroupPipe child;
        int start_error = 0;
        if (!child.start(command, start_error)) {
            KS_LOG_FN(KsLogLvl::Error) << ": couldn't start OS command: " << command;
            return false;
        }
        std::FILE* pipe = child.output();
        // The group is registered before any line is read, and the ScopeExit clears group and pid
        // on every return or exception, so neither registration outlives this call.
        kestrel::shutdown::set_archiver_group(child.process_group());
        const kestrel::ScopeExit forget_archiver([] {
            kestrel::shutdown::set_archiver_group(0);
            kestrel::shutdown::set_archiver_pid(0);
        });
        auto echo = [](const std::string& line) { std::cout << line << std::endl; };
        auto handle_line = [&](const std::string& line) {
            if (starts_with(line, pid_tag)) {
                // Only a positive pid may be signalled later: kill(0) or
                // kill(-1) would hit our own group or every process.
                const std::string_view digits = std::string_view(line).substr(pid_tag.size());
                // from_chars reads the leading digits and ignores what follows: "KSFD PID: 1234"
                // gives 1234, while "0", "-5" or non-digits give 0.
                long value = 0;
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                pid = (ec == std::errc() && value > 0) ? static_cast<pid_t>(value) : 0;
                kestrel::shutdown::set_archiver_pid(pid);
                echo(line);
            } else if (starts_with(line, packed_tag)) {
                // Each of the three progress tags overwrites last_value, so the caller gets the
                // text after the last such line.
                last_value = line.substr(packed_tag.size());
                echo(line);
            } else if (starts_with(line, unpacked_tag)) {
                last_value = line.substr(unpacked_tag.size());
                echo(line);
            } else if (starts_with(line, transferred_tag)) {
                last_value = line.substr(transferred_tag.size());
                echo(line);
            } else {
                ks_utils_common::append_tail(output, line + "\n", archiver_output_cap);
            }
        };
        // The shutdown is the second thing waited on: an archiver that goes
        // on after its SIGTERM must not keep the main thread from the
        // clean-up, and must be gone before its devices are detached.
        std::string line;
        // Index 0 is the archiver's output, index 1 the shutdown request descriptor; a timeout of
        // -1 waits without limit.
        pollfd waits[2] = {{::fileno(pipe), POLLIN, 0}, {kestrel::shutdown::request_fd(), POLLIN, 0}};
        char buffer[4096];
        for (;;) {
            // A signal interrupting poll retries; any other poll error stops reading and goes on
            // to waiting for the child.
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (waits[1].revents != 0) {
                // Only an interrupting request ends the archiver here; afterwards safe_point is
                // called and the run reports failure.
                if (kestrel::shutdown::interrupting()) {
                    child.end();
                    kestrel::shutdown::safe_point();
                    return false;
                }
                waits[1].fd = -1;  // a request the clean-up itself runs under
            }
            if (waits[0].revents == 0) continue;
            // Reading the descriptor itself keeps stdio buffering out of the way of poll.
            const ssize_t got = ::read(waits[0].fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            // 0 is end of file, once the archiver has closed its output; a read error also ends
            // the loop.
            if (got <= 0) break;
            for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
                // Both line ends split lines, so a \r\n pair also passes an empty line, which
                // lands in the output tail.
                if (c == '\n' || c == '\r') {
                    handle_line(line);
                    line.clear();
                } else if (line.size() < archiver_output_cap) {
                    line += c;
                }
            }
        }
        // A last piece without a line end is incomplete and dropped.
        const int status = child.wait();
        if (status == -1) {
            KS_LOG_FN(KsLogLvl::Error) << ": couldn't get the status of OS command: " << command;
            return false;
        }
        // E.g. status 0x6400 is a normal exit with code 100 (0x64).
        KS_LOG(KsLogLvl::Debug) << "ksfd process status 0x" << hex(static_cast<unsigned>(status)) << ".";
        // Death by a signal, a stop or any state other than a normal exit counts as failure, and
        // pid keeps its last value; it is cleared only after a normal exit.
        if (WIFSIGNALED(status)) {
            KS_LOG(KsLogLvl::Warning) << "ksfd process terminates with 0x" << hex(WTERMSIG(status)) << " signal.";
            if (WCOREDUMP(status)) {
                KS_LOG(KsLogLvl::Warning) << "core dump occured.";
            }
            return false;
        }
        if (WIFSTOPPED(status)) {
            KS_LOG(KsLogLvl::Warning) << "ksfd process stops with 0x" << hex(WSTOPSIG(status)) << " signal.";
            return false;
        }
        if (!WIFEXITED(status)) {
            KS_LOG(KsLogLvl::Warning) << "ksfd process unknown exit.";
            return false;
        }
        const int code = WEXITSTATUS(status);
        KS_LOG(KsLogLvl::Debug) << "ksfd process exits with 0x" << hex(static_cast<unsigned>(code)) << " status.";
        pid = 0;
        // 0 succeeds; 100 also succeeds but sets the defect flag; 1 and any other code fail.
        switch (code) {
        case 0:
            return true;
        case 100:
            defect = true;
            KS_LOG(KsLogLvl::Warning) << "ksfd finished with a defect flag";
            return true;
        case 1:
            KS_LOG(KsLogLvl::Warning) << "ksfd finished with an error flag";
            return false;
        default:
            return false;
        }
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": " << e.what();
        return false;
    }
}
