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
#include "openstack_module/disk_moment.h"
#include "openstack_module/ks_module_openstack.h"
#include "openstack_module/proxy_settings.h"
#include "utils/answers.h"
#include "utils/kestrel_root.h"
#include "utils/quoting.h"
#include "utils/shutdown.h"

namespace {

// One enumerator per recognised setting; key_prefixes maps line starts to these, and the switch in
// load_module_config gives each its handling.
enum class Key {
    IdentityUrl,
    ComputeUrl,
    VolumeUrl,
    ImageUrl,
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
    CredentialId,
    CredentialName,
    CredentialSecret,
    AdminCredentialId,
    AdminCredentialName,
    AdminCredentialSecret,
    Interface,
    SnapshotConsistency,
    MaxProxyAttachments,
    LvmConfig,
    SkipEphemeralDisks,
    MaxFreezeSeconds,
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
    {"image_url ", Key::ImageUrl},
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
    {"application_credential_id ", Key::CredentialId},
    {"application_credential_name ", Key::CredentialName},
    {"application_credential_secret ", Key::CredentialSecret},
    {"admin_application_credential_id ", Key::AdminCredentialId},
    {"admin_application_credential_name ", Key::AdminCredentialName},
    {"admin_application_credential_secret ", Key::AdminCredentialSecret},
    {"interface ", Key::Interface},
    {"snapshot_consistency ", Key::SnapshotConsistency},
    {"max_proxy_attachments ", Key::MaxProxyAttachments},
    {"lvm_config ", Key::LvmConfig},
    {"skip_ephemeral_disks ", Key::SkipEphemeralDisks},
    {"max_freeze_seconds ", Key::MaxFreezeSeconds},
};

// The range that seconds_value accepts, in seconds, and its usual fallback.
constexpr std::uint32_t seconds_min = 1;
constexpr std::uint32_t seconds_max = 300;
constexpr std::uint32_t seconds_default = 5;
// The transport used when script_transport is empty or unknown, or when ssh_user is empty.
constexpr const char* default_transport = "virsh";

std::string trimmed(std::string value) {
    boost::algorithm::trim(value);
    return value;
}

// trim_all trims both ends and also squeezes inner runs of blanks to one.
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
    // Only the exact upper-case word NONE means unset; "none" is kept as a value.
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
        // stoll skips leading blanks and ignores trailing text, so "30s" gives 30.
        number = std::stoll(value);
    } catch (const std::out_of_range&) {
        representable = false;
    }
    // The value as a 32-bit unsigned field would hold it (-1 shows as 4294967295).
    const bool fits = representable && number >= std::numeric_limits<std::int32_t>::min() &&
                      number <= static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
    // Example: "-1" fits, is stored as 4294967295 and is out of range, so the warning shows
    // 4294967295 and the fallback is returned; "99999999999" does not fit, so the warning shows
    // the text itself.
    const auto stored = static_cast<std::uint32_t>(number);
    if (fits && stored >= seconds_min && stored <= seconds_max) return stored;

    KS_LOG(KsLogLvl::Warning) << "Selected value '" << (fits ? std::to_string(stored) : trimmed(value))
                              << "' for parameter '" << name << "' is out of range [" << seconds_min << ", "
                              << seconds_max << "]\nThe default value will be used: " << fallback
                              << " (seconds)";
    return fallback;
}

// Disks the proxy VM may have attached at once: a whole number in [1, 1024];
// anything else is reported and gives the default.
std::uint32_t attachments_value(const std::string& value) {
    constexpr std::uint32_t most = 1024;
    // At most four digits keeps stoul far from overflow; signs and blanks fail the digit test, and
    // "0" or "2000" pass it but fail the range check.
    const bool digits = !value.empty() && value.size() <= 4 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        const auto number = static_cast<std::uint32_t>(std::stoul(value));
        if (number >= 1 && number <= most) return number;
    }
    KS_LOG(KsLogLvl::Warning) << "Selected value '" << value << "' for parameter 'max_proxy_attachments' is out of "
                              << "range [1, " << most << "]\nThe default value will be used: "
                              << kestrel::openstack::ProxySettings::default_max_attachments;
    return kestrel::openstack::ProxySettings::default_max_attachments;
}

// Tabs as blanks, blanks collapsed; false for an empty line or a comment.
bool is_setting_line(std::string& line) {
    // The line is changed in place, and trim_all also squeezes blanks inside a value, so a
    // password containing "a  b" is read as "a b".
    std::replace(line.begin(), line.end(), '\t', ' ');
    boost::algorithm::trim_all(line);
    return !line.empty() && line.front() != '#';
}

const KeyPrefix* key_of(const std::string& line) {
    // Returns the first entry in table order, as a pointer into the static table that stays valid
    // for the whole program.
    const auto match = std::find_if(std::begin(key_prefixes), std::end(key_prefixes),
                                    [&](const KeyPrefix& entry) { return line.starts_with(entry.prefix); });
    return match == std::end(key_prefixes) ? nullptr : match;
}

// The key for scripts over ssh must name a file that exists.
bool check_ssh_key_file(const std::string& path, std::string& error) {
    // An empty path is refused before the file system is asked.
    if (path.empty()) {
        error = " Incorrect ssh_key_file value is empty";
        return false;
    }
    try {
        if (boost::filesystem::exists(path)) return true;
        error = " Incorrect ssh_key_file value. File: " + kestrel::as_quoted_single(path) + " doesn't exist";
    } catch (const boost::filesystem::filesystem_error& e) {
        // When exists itself fails, for example for lack of permission, the error carries the
        // exception text instead.
        error = std::string(": boost::filesystem:") + e.what();
    }
    return false;
}

// Always returns false, so a caller can write `return refused(...)`; a reason built from a
// temporary string lives until the end of that full expression.
bool refused(const char* key, const char* reason) {
    KS_LOG(KsLogLvl::Error) << "The configuration file parameter " << key << " cannot be used " << reason;
    return false;
}

// Always returns false for the same `return` idiom; the log text names load_module_config
// whichever check calls it.
bool empty_parameter(const char* key) {
    KS_LOG(KsLogLvl::Error) << "virtual bool KsModuleOpenstack::load_module_config(): "
                            << "Empty configuration file parameter: " << key;
    return false;
}

// One login of the user's or the administrator's: a password, or an
// application credential by id, or by name with its owner.
bool check_credential(const conf& c, bool admin) {
    const char* id_key = admin ? "admin_application_credential_id" : "application_credential_id";
    const char* name_key = admin ? "admin_application_credential_name" : "application_credential_name";
    const char* secret_key = admin ? "admin_application_credential_secret" : "application_credential_secret";
    const std::string& id = admin ? c.admin_application_credential_id : c.application_credential_id;
    const std::string& secret = admin ? c.admin_application_credential_secret : c.application_credential_secret;
    // Without an application credential, a stray secret is refused, and a password login passes
    // this check.
    if (!uses_application_credential(c, admin)) {
        if (!secret.empty()) return refused(secret_key, (std::string("without ") + id_key + " or " + name_key).c_str());
        return true;
    }
    // A credential needs its secret; after that the id and the name exclude each other.
    if (secret.empty()) return empty_parameter(secret_key);
    if (!id.empty() && !(admin ? c.admin_application_credential_name : c.application_credential_name).empty()) {
        return refused(name_key, (std::string("beside ") + id_key + ": give one of them").c_str());
    }
    // A credential given by name needs its owner's user name and the domain; one given by id needs
    // neither. For example, an admin credential with a name but an empty admin_name fails on
    // "admin_name".
    if (id.empty() && (admin ? c.admin_name : c.username).empty()) {
        return empty_parameter(admin ? "admin_name" : "username");
    }
    if (id.empty() && c.domain.empty()) return empty_parameter("domain");
    // A project beside a credential is refused; for the user only project_id is checked, for the
    // administrator both project fields are.
    constexpr const char* bound = "beside an application credential: the credential is bound to its project";
    if (admin) {
        if (!c.admin_project_name.empty()) return refused("admin_project_name", bound);
        if (!c.admin_project_domain_name.empty()) return refused("admin_project_domain_name", bound);
    } else if (!c.project_id.empty()) {
        return refused("project_id", bound);
    }
    return true;
}

// Before the fields of today's password login, and in the order they have
// always been reported.
bool check_credentials(const conf& c) {
    // Checks run in a fixed order, and the first failure alone is logged.
    if (c.identity_url.empty()) return empty_parameter("identity_url");
    const bool user_credential = uses_application_credential(c, false);
    const bool admin_credential = uses_application_credential(c, true);
    // A password login needs all four fields, checked in this listed order.
    if (!user_credential) {
        const std::pair<const std::string*, const char*> password_keys[] = {
            {&c.project_id, "project_id"}, {&c.username, "username"}, {&c.password, "password"}, {&c.domain, "domain"}};
        for (const auto& [field, key] : password_keys) {
            if (field->empty()) return empty_parameter(key);
        }
    }
    if (c.kestrel_vm_id.empty()) return empty_parameter("kestrel-vm-id");
    // The user's login is checked before the administrator's, and either failing stops the load.
    if (!check_credential(c, false) || !check_credential(c, true)) return false;
    if (user_credential && !c.admin_name.empty() && !admin_credential && c.admin_project_name.empty()) {
        // The administrator's password login would be scoped to project_id,
        // which the user's credential leaves out.
        KS_LOG(KsLogLvl::Error) << "The administrator's password login needs admin_project_name beside the "
                                   "user's application credential";
        return false;
    }
    // The domain names the owner of a credential given by name and the users
    // of password logins; beside credentials given by id it would be unused.
    const bool admin_password = !admin_credential && !c.admin_name.empty();
    // Example: a user credential given by id, no admin_name and no admin credential give false, so
    // a set domain is refused; an admin credential given by name makes it true.
    const bool domain_used = !user_credential || c.application_credential_id.empty() || admin_password ||
                             (admin_credential && c.admin_application_credential_id.empty());
    if (!domain_used && !c.domain.empty()) {
        return refused("domain", "beside an application credential given by id: the credential is bound to its "
                                 "project");
    }
    return true;
}

}  // namespace

bool KsModuleOpenstack::is_config_option(const std::string& name) const {
    return std::any_of(std::begin(key_prefixes), std::end(key_prefixes), [&](const KeyPrefix& entry) {
        // The table's trailing blank is removed, so "timeout" matches and "timeout " does not;
        // only exact names match.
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

    // Values go into locals and reach config and the proxy settings only after every check passes,
    // so a failed load leaves both unchanged.
    conf loaded;
    kestrel::openstack::ProxySettings proxy;
    std::string line;
    // Blank and comment lines are counted too, so the warning gives the line's real position in
    // the file.
    for (unsigned long line_number = 1; std::getline(file, line); ++line_number) {
        if (!is_setting_line(line)) continue;
        const KeyPrefix* const match = key_of(line);
        if (!match) {
            KS_LOG_FN(KsLogLvl::Warning) << ": wrong definition in the config file: " << path
                                         << ", line: " << line_number;
            continue;
        }
        // For prefixes without a blank the value keeps the separating blank, which the handlers
        // trim.
        const std::string value = line.substr(match->prefix.size());

        switch (match->key) {
        // A key given twice takes the later line's value.
        case Key::IdentityUrl: loaded.identity_url = without_trailing_slash(value); break;
        case Key::ComputeUrl: loaded.compute_url = without_trailing_slash(value); break;
        case Key::VolumeUrl: loaded.volume_url = without_trailing_slash(value); break;
        case Key::ImageUrl: loaded.image_url = without_trailing_slash(value); break;
        case Key::ProjectId: loaded.project_id = trimmed(value); break;
        case Key::Username: loaded.username = trimmed(value); break;
        case Key::Password: loaded.password = trimmed(value); break;
        case Key::AdminName: loaded.admin_name = trimmed(value); break;
        case Key::AdminPassword: loaded.admin_password = trimmed(value); break;
        case Key::Domain: loaded.domain = trimmed(value); break;
        case Key::Timeout: loaded.timeout = seconds_value(value, match->prefix); break;
        case Key::KestrelVmId:
            loaded.kestrel_vm_id = collapsed(value);
            // current_host follows the VM id at each kestrel-vm-id line.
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
            // A word that is neither yes nor no leaves curl_verbose unchanged.
            if (kestrel_common::is_client_answer_no(word)) {
                loaded.curl_verbose = false;
            } else if (kestrel_common::is_client_answer_yes(word)) {
                loaded.curl_verbose = true;
            }
            break;
        }
        case Key::ScriptTransport: {
            const std::string word = collapsed(value);
            // An empty value happens when the key stands alone on its line.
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
            // Lines apply in file order, so a later script_transport line can select ssh again
            // after this.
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
        case Key::SnapshotConsistency: {
            const std::string word = collapsed(value);
            // On failure the field is set to automatic explicitly, whatever
            // snapshot_consistency_of left in it.
            if (!kestrel::openstack::snapshot_consistency_of(word, loaded.snapshot_consistency)) {
                KS_LOG(KsLogLvl::Warning) << "Invalid snapshot_consistency " << kestrel::as_quoted_single(word)
                                          << " (auto, per_volume or require_quiesce), use default: auto";
                loaded.snapshot_consistency = kestrel::openstack::SnapshotConsistency::automatic;
            }
            break;
        }
        case Key::MaxFreezeSeconds:
            loaded.max_freeze_seconds =
                seconds_value(collapsed(value), "max_freeze_seconds", conf::default_max_freeze_seconds);
            break;
        case Key::ShutdownCleanupTimeout:
            loaded.shutdown_cleanup_timeout =
                seconds_value(collapsed(value), match->prefix, conf::default_shutdown_cleanup_timeout);
            break;
        case Key::SshKeyFile: {
            loaded.ssh_key_file = collapsed(value);
            std::string error;
            // The key file is checked at once; a bad path ends the load before the credential
            // checks run.
            if (!check_ssh_key_file(loaded.ssh_key_file, error)) {
                KS_LOG_FN(KsLogLvl::Error) << error;
                return false;
            }
            break;
        }
        case Key::Region: loaded.region = none_as_empty(value); break;
        case Key::AdminProjectName: loaded.admin_project_name = none_as_empty(value); break;
        case Key::AdminProjectDomainName: loaded.admin_project_domain_name = none_as_empty(value); break;
        case Key::CredentialId: loaded.application_credential_id = none_as_empty(value); break;
        case Key::CredentialName: loaded.application_credential_name = none_as_empty(value); break;
        // Secrets are only trimmed, so a secret written as NONE is kept as it stands.
        case Key::CredentialSecret: loaded.application_credential_secret = trimmed(value); break;
        case Key::AdminCredentialId: loaded.admin_application_credential_id = none_as_empty(value); break;
        case Key::AdminCredentialName: loaded.admin_application_credential_name = none_as_empty(value); break;
        case Key::AdminCredentialSecret: loaded.admin_application_credential_secret = trimmed(value); break;
        case Key::Interface: {
            const std::string word = collapsed(value);
            // An empty value keeps the earlier or default interface.
            if (!word.empty()) loaded.interface = word;
            break;
        }
        case Key::MaxProxyAttachments:
            // Goes into the proxy settings, not into conf.
            proxy.max_attachments = attachments_value(collapsed(value));
            break;
        case Key::LvmConfig: {
            const std::string path = trimmed(value);
            // An empty value keeps the default path.
            if (!path.empty()) proxy.lvm_config = path;
            break;
        }
        case Key::SkipEphemeralDisks: {
            // Only a plain yes gives up a disk; any other word keeps backups whole.
            loaded.skip_ephemeral_disks = kestrel_common::is_client_answer_yes(collapsed(value));
            break;
        }
        }
    }

    // The credential checks run after the whole file is read, so the order of the lines does not
    // affect them.
    if (!check_credentials(loaded)) return false;
    loaded.token_cache_dir = kestrel::root_path("var/token-cache");
    config = std::move(loaded);
    // The shutdown limit uses the timeout from the configuration just accepted.
    kestrel::shutdown::set_limit(std::chrono::seconds(config.shutdown_cleanup_timeout));
    kestrel::openstack::set_proxy_settings(proxy);
    return true;
}
