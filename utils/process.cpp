#include "utils/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace ks_utils_common {

namespace {

struct PipeCloser {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

// kill() with a negative pid would reach a whole process group (-1: every
// process we may signal); only single positive pids are meant here.
bool process_exists(int pid, int& error) {
    if (pid <= 0) {
        error = ESRCH;
        return false;
    }
    if (::kill(pid, 0) == 0) return true;
    error = errno;
    return false;
}

}  // namespace

int execute_command(std::string command, std::string& output) {
    try {
        command += " 2>&1";
        // Callers pass outside values through as_shell_word.
        std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));  // NOLINT(cert-env33-c)
        if (!pipe) {
            std::cerr << "Couldn't start OS command: " << command << std::endl;
            return 1;
        }
        char buffer[1024];
        for (;;) {
            const std::size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, pipe.get());
            if (got > 0) output.append(buffer, got);
            if (got == sizeof(buffer) - 1) continue;
            // A signal handler (pause/resume of the archiver) may interrupt the
            // read; stopping then would leave the command blocked on a full pipe.
            if (std::ferror(pipe.get()) && errno == EINTR) {
                std::clearerr(pipe.get());
                continue;
            }
            if (std::feof(pipe.get()) || std::ferror(pipe.get())) break;
        }
        const int status = ::pclose(pipe.release());
        if (status == -1) {
            const int error = errno;
            std::cerr << "ks_utils_common::execute_command: error: " << std::generic_category().message(error)
                      << std::endl;
            return -1;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // A command killed half-way must not look like a success; report it as
        // shells do.
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return status / 256;
    } catch (const std::exception& e) {
        std::cerr << "ks_utils_common::execute_command: error: " << e.what() << std::endl;
        return -1;
    }
}

bool send_signal(int pid, int signal) {
    if (pid == 0) return true;
    int error = 0;
    if (!process_exists(pid, error)) return false;
    if (::kill(pid, signal) == 0) {
        std::cout << "sent signal " << signal << " to the process: " << pid << std::endl;
        return true;
    }
    std::cout << "No permissions to send signal " << signal << " the process: " << pid << std::endl;
    return false;
}

bool synchronous_terminate(int pid) {
    if (pid == 0) return false;
    int error = 0;
    if (!process_exists(pid, error) && error == ESRCH) {
        std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
        return false;
    }
    if (::kill(pid, SIGTERM) != 0) {
        std::cerr << " Error send signal:" << ::sigdescr_np(SIGTERM)  // strsignal is not thread-safe
                  << " to process with pid:" << pid << std::endl;
        return false;
    }
    if (::kill(pid, 0) != 0) {
        if (errno == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        const int error = errno;  // before the stream writes can change it
        std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::generic_category().message(error)
                  << std::endl;
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (::kill(pid, SIGKILL) != 0) {
        // Gone during the grace second: SIGTERM did its work.
        if (errno == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << std::endl;
            return true;
        }
        const int error = errno;
        std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :"
                  << std::generic_category().message(error) << std::endl;
        return false;
    }
    return true;
}

void kill_childs(int pid) {
    try {
        std::string output;
        const int code = execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output);
        if (code == 0) {
            std::vector<std::string> pieces;
            boost::algorithm::split(pieces, output, [](char c) { return c == '\n'; });
            for (auto& piece : pieces) {
                boost::algorithm::trim_all(piece);
                if (piece.empty()) continue;
                const int child = std::stoi(piece);
                // The listing includes processes that have finished since (the ps
                // run itself when `pid` is ours); they need no terminating.
                int error = 0;
                if (!process_exists(child, error) && error == ESRCH) continue;
                kill_childs(child);
            }
            return;
        }
        if (synchronous_terminate(pid))
            std::cout << "PID was terminated: " << pid << std::endl;
        else
            std::cout << "Error terminate PID: " << pid << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "ks_utils_common::kill_childs: error: " << e.what() << std::endl;
    }
}

}  // namespace ks_utils_common
