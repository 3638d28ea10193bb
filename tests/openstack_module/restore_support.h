#pragma once
// Shared pieces of the restore tests: one fake cloud per test program, a
// temporary installation root with a restore directory, a module wired to
// the cloud, and restore inputs written the way a backup writes them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "framework/module_options.h"
#include "openstack_api/fake_cloud_fixture.h"
#include "openstack_api/log_capture.h"
#include "openstack_module/ks_module_openstack.h"
#include "records/config_archive.h"
#include "utils/poll_wait.h"

namespace restore_test {

namespace fs = std::filesystem;
namespace json = boost::json;

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string str(const json::value& v) { return std::string(v.as_string()); }

/// The cloud is started once per program and reset before every test.
class RestoreCloudTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!cloud_) cloud_ = std::make_unique<kestrel_test::FakeCloud>();
    }

    void SetUp() override {
        cloud().reset();
        cloud().config(R"({"transition_polls": 0})");
        std::string pattern = (fs::temp_directory_path() / "ks_restore_XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        ::setenv("KESTREL_ROOT", root_.c_str(), 1);
        restore_dir_ = root_ / "restore";
        snapshot_dir_ = root_ / "snapshot";
        fs::create_directories(restore_dir_);
        fs::create_directories(snapshot_dir_);
        previous_sleeper_ = kestrel::PollWait::set_sleeper([](std::chrono::milliseconds) {});
    }

    void TearDown() override {
        kestrel::PollWait::set_sleeper(previous_sleeper_);
        ::unsetenv("KESTREL_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static kestrel_test::FakeCloud& cloud() { return *cloud_; }

    /// A module on the cloud with `params` as its special parameters.
    std::unique_ptr<KsModuleOpenstack> make_module(const std::map<std::string, std::string>& params = {}) {
        KsModuleOptions options = kestrel::module::default_module_options();
        options.tmp_operation_directory = restore_dir_.string();
        options.record_id = "rec-1";
        auto module = std::make_unique<KsModuleOpenstack>(options);
        module->config = cloud().make_conf();
        module->special_params = params;
        module->reference_snapshot_directory = snapshot_dir_.string();
        return module;
    }

    json::object state() { return cloud().control("GET", "/_fake/state").as_object(); }

    /// A copy of the state's list of `kind` ("volumes", "servers", ...).
    json::array list(const std::string& kind) { return state().at(kind).as_array(); }

    /// Ids of the seeded objects of `kind` ("networks", "images", ...), in the cloud's order.
    std::vector<std::string> ids(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& item : list(kind)) out.push_back(str(item.at("id")));
        return out;
    }

    /// Id of the network called `name`.
    std::string network_id(const std::string& name) {
        for (const auto& item : list("networks"))
            if (str(item.at("label")) == name)
                return str(item.at("id"));
        return {};
    }

    // Shared by the suites of the program; stopped when the program ends.
    static inline std::unique_ptr<kestrel_test::FakeCloud> cloud_;
    fs::path root_;
    fs::path restore_dir_;
    fs::path snapshot_dir_;
    kestrel::PollWait::Sleeper previous_sleeper_;
};

/// A recorded volume as the backup writes it into "<id>.conf". A `bootable`
/// one is the server's boot volume: recorded attached at its root device.
inline volume recorded_volume(const std::string& id, const std::string& size, bool bootable,
                              const std::string& device) {
    volume v;
    v.id = id;
    v.size = size;
    v.name = "vol-" + id.substr(0, 4);
    v.bootable = bootable ? "true" : "false";
    v.attachments = {{"", "compute-1", bootable ? "/dev/vda" : "/dev/vdb", 0}};
    v.availability_zone = "nova";
    v.proxy_device = device;
    return v;
}

/// Writes "vm.config", the volume records and their images into `dir`.
/// A bootable volume gets `boot_image` as its image (a new volume is made from it).
inline void write_restore_inputs(const fs::path& dir, server_conf server, std::vector<volume> volumes,
                                 const std::vector<std::string>& images, const std::string& boot_image = "") {
    server.attached_volumes.clear();
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        if (volumes[i].bootable == "true") volumes[i].image_metadata.image_id = boot_image;
        server.attached_volumes.push_back(volumes[i].id);
        ASSERT_TRUE(kestrel::save_config_file(dir / (volumes[i].id + ".conf"), volumes[i]));
        if (i < images.size() && kestrel::openstack::is_safe_restore_name(volumes[i].proxy_device))
            write_text(dir / volumes[i].proxy_device, images[i]);
    }
    ASSERT_TRUE(kestrel::save_config_file(dir / "vm.config", server));
}

}  // namespace restore_test
