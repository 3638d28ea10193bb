#pragma once
// The state of the lsblk and udevadm stand-ins (standins/devtools) for one
// test, and the environment that makes the module's commands find them.
//
// State directory layout (the stand-ins re-read it on every call, so a test
// may change it while the module runs):
//   devices     one line per disk: name TAB serial [TAB type [TAB size [TAB bus
//               [TAB fs_uuid]]]]; bus "virtio" (the default) or "scsi"
//   lsblk.json  when present, "lsblk --json" prints it verbatim instead
//   lsblk.fail  when present, lsblk prints it on stderr and exits 32
//   calls.log   one line per call: tool TAB arg TAB arg ...
// Names and serials must not hold tabs, newlines or other control characters.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef KESTREL_SOURCE_DIR
#error "KESTREL_SOURCE_DIR must name the source tree"
#endif

namespace kestrel_test {

/// Folder of the lsblk/udevadm stand-ins and the device harness script.
inline std::filesystem::path devtools_dir() {
    return std::filesystem::path(KESTREL_SOURCE_DIR) / "standins" / "devtools";
}

class DevtoolsState {
public:
    /// Uses (and creates) `dir` as the stand-ins' state directory.
    explicit DevtoolsState(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }

    const std::filesystem::path& dir() const { return dir_; }

    /// One disk as the stand-ins show it.
    struct Disk {
        Disk(std::string name_, std::string serial_, std::string bus_ = "virtio", std::string fs_uuid_ = "",
             std::string type_ = "disk", std::string size_ = "1G")
            : name(std::move(name_)),
              serial(std::move(serial_)),
              bus(std::move(bus_)),
              fs_uuid(std::move(fs_uuid_)),
              type(std::move(type_)),
              size(std::move(size_)) {}
        std::string name;
        std::string serial;
        std::string bus;      ///< "virtio" (ID_SERIAL) or "scsi" (ID_SERIAL_SHORT)
        std::string fs_uuid;  ///< a file system's UUID on the disk, or empty
        std::string type;
        std::string size;
    };

    /// Lists a disk for lsblk and udevadm after those already listed. The file
    /// is replaced whole, so a stand-in running meanwhile never reads half a line.
    void add_device(const std::string& name, const std::string& serial, const std::string& type = "disk",
                    const std::string& size = "1G") const {
        add_device(Disk{name, serial, "virtio", "", type, size});
    }
    /// A name listed already is taken over: the kernel gives a detached
    /// disk's name to the next disk attached.
    void add_device(const Disk& disk) const {
        std::istringstream lines(read(dir_ / "devices"));
        std::string text;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.substr(0, line.find('\t')) != disk.name) text += line + '\n';
        replace(dir_ / "devices", text + line_of(disk));
    }

    /// Lists `disks` in this order instead of whatever was listed.
    void set_devices(const std::vector<Disk>& disks) const {
        std::string text;
        for (const auto& disk : disks) text += line_of(disk);
        replace(dir_ / "devices", text);
    }

    /// Makes "lsblk --json" print `json` verbatim (std::nullopt: back to the listing).
    void set_lsblk_answer(const std::optional<std::string>& json) const { set_or_remove("lsblk.json", json); }

    /// Makes lsblk fail with `message` on stderr (std::nullopt: succeed again).
    void set_lsblk_failure(const std::optional<std::string>& message) const { set_or_remove("lsblk.fail", message); }

    /// The calls of `tool` ("lsblk" or "udevadm") so far, each as its argument list.
    std::vector<std::vector<std::string>> calls(const std::string& tool) const {
        std::vector<std::vector<std::string>> result;
        std::istringstream lines(read(dir_ / "calls.log"));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> words;
            std::size_t start = 0;
            for (;;) {
                const std::size_t tab = line.find('\t', start);
                words.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            if (words.front() == tool) result.emplace_back(words.begin() + 1, words.end());
        }
        return result;
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string line_of(const Disk& disk) {
        return disk.name + '\t' + disk.serial + '\t' + disk.type + '\t' + disk.size + '\t' + disk.bus + '\t' +
               disk.fs_uuid + '\n';
    }

    static void replace(const std::filesystem::path& path, const std::string& text) {
        const std::filesystem::path temporary = path.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(temporary, path);
    }

    void set_or_remove(const char* file, const std::optional<std::string>& text) const {
        if (text)
            replace(dir_ / file, *text);
        else
            std::filesystem::remove(dir_ / file);
    }

    std::filesystem::path dir_;
};

/// For this process: the stand-ins lead PATH and use `state`; both variables
/// are restored on destruction. For tests that call the block-device functions
/// directly, outside the device namespace.
class ScopedDevtoolsEnv {
public:
    explicit ScopedDevtoolsEnv(const DevtoolsState& state)
        : path_(save("PATH")), state_(save("KESTREL_DEVTOOLS_STATE")) {
        const std::string path = devtools_dir().string() + (path_ ? ":" + *path_ : std::string());
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("KESTREL_DEVTOOLS_STATE", state.dir().c_str(), 1);
    }
    ~ScopedDevtoolsEnv() {
        restore("PATH", path_);
        restore("KESTREL_DEVTOOLS_STATE", state_);
    }
    ScopedDevtoolsEnv(const ScopedDevtoolsEnv&) = delete;
    ScopedDevtoolsEnv& operator=(const ScopedDevtoolsEnv&) = delete;

private:
    static std::optional<std::string> save(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> path_;
    std::optional<std::string> state_;
};

}  // namespace kestrel_test
