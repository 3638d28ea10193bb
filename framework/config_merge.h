#pragma once
// Merge of the administrator's configuration with the template of a new
// version and a file of forced values, run by the installer with -u.
#include <functional>
#include <string>

#include "config/config_file.h"
#include "framework/config_option_presence.h"

namespace kestrel::module {

/// The module's say in a merge (the two virtual operations of the module class).
struct ConfigMergePolicy {
    /// Presence type of a variable of the template.
    std::function<ConfigOptionPresenceType(const std::string& name)> presence_type;
    /// Value to carry over from the old configuration.
    std::function<std::string(const std::string& name, const std::string& value)> resolve_conflict;
    /// Whether `name` is a key of the module's configuration; empty: none is.
    std::function<bool(const std::string& name)> is_setting;
};

/// Base behaviour: every variable is mandatory.
[[nodiscard]] ConfigOptionPresenceType base_config_option_presence_type(const std::string& name);
/// Base behaviour: the old value unchanged.
[[nodiscard]] std::string base_resolve_config_option_merge_conflict(const std::string& name, const std::string& value);
/// A policy made of the two base behaviours; it knows no keys.
[[nodiscard]] ConfigMergePolicy base_config_merge_policy();

/// The merged file: the template's entries as comments, then every variable of
/// the template with the update value, else the (resolved) old value, else an
/// empty value for a mandatory one (with a warning); absent optional ones are left out.
/// A setting the template has commented out ("#name value", `name` a key of
/// the module's configuration) counts as optional; any other comment is text.
[[nodiscard]] ks_config::ConfigFile get_merged_config(const ks_config::ConfigFile& old_config,
                                                      const ks_config::ConfigFile& new_config,
                                                      const ks_config::ConfigFile& update_config,
                                                      const ConfigMergePolicy& policy);

/// The -u operation: `update_config` is "<old>:<new>:<update>"; the merge
/// replaces the file <new>. False on a malformed value, an unreadable <new>
/// or a failed save.
[[nodiscard]] bool upgrade_config(const std::string& update_config, const ConfigMergePolicy& policy);

}  // namespace kestrel::module
