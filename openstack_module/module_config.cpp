// Reading of the module configuration file into the connection settings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/trim.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem/operations.hpp>

#include "logging/ks_log.h"
#include "openstack_module/ks_module_openstack.h"
#include "utils/answers.h"
#include "utils/kestrel_root.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"

namespace {

enum class Key {
    IdentityUrl,
    ComputeUrl,
    VolumeUrl,
    ProjectId,
    Username,
    Password,
    AdminName,
    AdminPassword,
    Domain,
    Timeout,
    KestrelVmId,
    CaInfo,
    EnableSsl,
    CurlVerbose,
    ScriptTransport,
    SshUser,
    SshConnectionTimeout,
    SshKeyFile,
    ShutdownCleanupTimeout,
    Region,
    AdminProjectName,
    AdminProjectDomainName,
};

struct KeyPrefix {
    std::string_view prefix;
    Key key;
};

// Tested in this order, the first match decides. The keys without a blank
// take whatever follows them directly as part of the value.
constexpr KeyPrefix key_prefixes[] = {
    {"identity_url ", Key::IdentityUrl},
    {"compute_url ", Key::ComputeUrl},
    {"volume_url ", Key::VolumeUrl},
    {"project_id ", Key::ProjectId},
    {"username ", Key::Username},
    {"password ", Key::Password},
    {"admin_name ", Key::AdminName},
    {"admin_password ", Key::AdminPassword},
    {"domain ", Key::Domain},
    {"timeout ", Key::Timeout},
    {"kestrel-vm-id ", Key::KestrelVmId},
    {"ca_info ", Key::CaInfo},
    {"enable_ssl ", Key::EnableSsl},
    {"curl_verbose", Key::CurlVerbose},
    {"script_transport", Key::ScriptTransport},
    {"ssh_user", Key::SshUser},
    {"ssh_connection_timeout", Key::SshConnectionTimeout},
    {"ssh_key_file", Key::SshKeyFile},
    {"shutdown_cleanup_timeout", Key::ShutdownCleanupTimeout},
    {"region ", Key::Region},
    {"admin_project_name ", Key::AdminProjectName},
    {"admin_project_domain_name ", Key::AdminProjectDomainName},
};

constexpr std::uint32_t seconds_min = 1;
constexpr std::uint32_t seconds_max = 300;
constexpr std::uint32_t seconds_default = 5;
constexpr const char* default_transport = "virsh";

std::string trimmed(std::string value) {
    boost::algorithm::trim(value);
    return value;
}

std::string collapsed(std::string value) {
    boost::algorithm::trim_all(value);
    return value;
}

std::string without_trailing_slash(std::string value) {
    boost::algorithm::trim(value);
    if (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

std::string none_as_empty(std::string value) {
    boost::algorithm::trim(value);
    return value == "NONE" ? std::string() : value;
}

// A number of seconds in [1, 300]; anything else is reported and gives the
// default. Text that does not start with a number throws std::invalid_argument
// for the caller's caller.
std::uint32_t seconds_value(const std::string& value, std::string_view name,
                            std::uint32_t fallback = seconds_default) {
    long long number = 0;
    bool representable = true;
    try {
        number = std::stoll(value);
    } catch (const std::out_of_range&) {
        representable = false;
    }
    // The value as a 32-bit unsigned field would hold it (-1 shows as 4294967295).
    const bool fits = representable && number >= std::numeric_limits<std::int32_t>::min() &&
                      number <= static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
    const auto stored = static_cast<std::uint32_t>(number);
    if (fits && stored >= seconds_min && stored <= seconds_max) return stored;

    KS_LOG(KsLogLvl::Warning) << "Selected value '" << (fits ? std::to_string(stored) : trimmed(value))
                              << "' for parameter '" << name << "' is out of range [" << seconds_min << ", "
                              << seconds_max << "]\nThe default value will be used: " << fallback
                              << " (seconds)";
    return fallback;
}

}  // namespace

bool KsModuleOpenstack::is_config_option(const std::string& name) const {
    return std::any_of(std::begin(key_prefixes), std::end(key_prefixes), [&](const KeyPrefix& entry) {
        std::string_view key = entry.prefix;
        if (key.ends_with(' ')) key.remove_suffix(1);
        return key == name;
    });
}

bool KsModuleOpenstack::load_module_config() {
    const std::string path = kestrel::root_path(std::string("etc/") + kestrel::openstack::module_config_file_name);
    std::ifstream file(path);
    if (!file.is_open()) {
        KS_LOG_FN(KsLogLvl::Error) << ": unable to open config file: " << path;
        return false;
    }

    conf loaded;
    std::string line;
    for (unsigned long line_number = 1; std::getline(file, line); ++line_number) {
        std::replace(line.begin(), line.end(), '\t', ' ');
        boost::algorithm::trim_all(line);
        if (line.empty() || line.front() == '#') continue;

        const auto match = std::find_if(std::begin(key_prefixes), std::end(key_prefixes),
                                        [&](const KeyPrefix& entry) { return line.starts_with(entry.prefix); });
        if (match == std::end(key_prefixes)) {
            KS_LOG_FN(KsLogLvl::Warning) << ": wrong definition in the config file: " << path
                                         << ", line: " << line_number;
            continue;
        }
        const std::string value = line.substr(match->prefix.size());

        switch (match->key) {
        case Key::IdentityUrl: loaded.identity_url = without_trailing_slash(value); break;
        case Key::ComputeUrl: loaded.compute_url = without_trailing_slash(value); break;
        case Key::VolumeUrl: loaded.volume_url = without_trailing_slash(value); break;
        case Key::ProjectId: loaded.project_id = trimmed(value); break;
        case Key::Username: loaded.username = trimmed(value); break;
        case Key::Password: loaded.password = trimmed(value); break;
        case Key::AdminName: loaded.admin_name = trimmed(value); break;
        case Key::AdminPassword: loaded.admin_password = trimmed(value); break;
        case Key::Domain: loaded.domain = trimmed(value); break;
        case Key::Timeout: loaded.timeout = seconds_value(value, match->prefix); break;
        case Key::KestrelVmId:
            loaded.kestrel_vm_id = collapsed(value);
            loaded.current_host = loaded.kestrel_vm_id;
            break;
        case Key::CaInfo: loaded.ca_info = trimmed(value); break;
        case Key::EnableSsl: {
            const std::string word = collapsed(value);
            // Verification stays on unless the operator says no in so many words.
            if (word == "no" || word == "false") {
                loaded.enable_ssl = false;
                loaded.ssl_verify_disabled = true;
            } else if (word == "yes" || word == "true") {
                loaded.enable_ssl = true;
                loaded.ssl_verify_disabled = false;
            }
            break;
        }
        case Key::CurlVerbose: {
            const std::string word = collapsed(value);
            if (kestrel_common::is_client_answer_no(word)) {
                loaded.curl_verbose = false;
            } else if (kestrel_common::is_client_answer_yes(word)) {
                loaded.curl_verbose = true;
            }
            break;
        }
        case Key::ScriptTransport: {
            const std::string word = collapsed(value);
            if (word.empty()) {
                KS_LOG(KsLogLvl::Warning) << "Empty script transport specified, use default: " << default_transport;
                loaded.script_transport = default_transport;
            } else if (word != "virsh" && word != "ssh") {
                KS_LOG(KsLogLvl::Warning) << "Invalid script transport specified, use default: "
                                          << default_transport;
                loaded.script_transport = default_transport;
            } else {
                loaded.script_transport = word;
            }
            break;
        }
        case Key::SshUser:
            loaded.ssh_user = collapsed(value);
            if (loaded.ssh_user.empty()) {
                KS_LOG(KsLogLvl::Warning) << "execution of scripts before/after snapshot creation won't be done via "
                                             "direct ssh connection. Use default transport: "
                                          << default_transport;
                loaded.script_transport = default_transport;
            }
            break;
        case Key::SshConnectionTimeout:
            loaded.ssh_connection_timeout = seconds_value(collapsed(value), match->prefix);
            break;
        case Key::ShutdownCleanupTimeout:
            loaded.shutdown_cleanup_timeout =
                seconds_value(collapsed(value), match->prefix, conf::default_shutdown_cleanup_timeout);
            break;
        case Key::SshKeyFile:
            loaded.ssh_key_file = collapsed(value);
            if (loaded.ssh_key_file.empty()) {
                KS_LOG_FN(KsLogLvl::Error) << " Incorrect " << "ssh_key_file" << " value is empty";
                return false;
            }
            try {
                if (!boost::filesystem::exists(loaded.ssh_key_file)) {
                    KS_LOG_FN(KsLogLvl::Error) << " Incorrect " << "ssh_key_file" << " value. File: "
                                               << kestrel::as_quoted_single(loaded.ssh_key_file) << " doesn't exist";
                    return false;
                }
            } catch (const boost::filesystem::filesystem_error& e) {
                KS_LOG_FN(KsLogLvl::Error) << ": boost::filesystem:" << e.what();
                return false;
            }
            break;
        case Key::Region: loaded.region = none_as_empty(value); break;
        case Key::AdminProjectName: loaded.admin_project_name = none_as_empty(value); break;
        case Key::AdminProjectDomainName: loaded.admin_project_domain_name = none_as_empty(value); break;
        }
    }

    const std::pair<const std::string*, const char*> required[] = {
        {&loaded.identity_url, "identity_url "}, {&loaded.compute_url, "compute_url "},
        {&loaded.volume_url, "volume_url "},     {&loaded.project_id, "project_id "},
        {&loaded.username, "username "},         {&loaded.password, "password "},
        {&loaded.domain, "domain "},             {&loaded.kestrel_vm_id, "kestrel-vm-id "},
    };
    for (const auto& [field, prefix] : required) {
        if (field->empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": Empty configuration file parameter: " << prefix;
            return false;
        }
    }

    config = std::move(loaded);
    kestrel::shutdown::set_limit(std::chrono::seconds(config.shutdown_cleanup_timeout));
    return true;
}
