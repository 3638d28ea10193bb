/*
 * Merges a module's old configuration, the template of its new version and a file of forced values
 * into one file that replaces the template. upgrade_config splits the "<old>:<new>:<update>"
 * argument, loads the three files and hands them to get_merged_config, which walks the template
 * once. That walk copies every template entry into the output as a comment and collects the
 * setting names in template order, then emits one variable per name. The ConfigMergePolicy
 * callbacks decide whether a name is mandatory, how an old value is carried over and which
 * commented-out template lines are real settings.
 */
#include "framework/config_merge.h"

#include <memory>
#include <vector>

#include "logging/ks_log.h"
#include "utils/quoting.h"

namespace kestrel::module {

namespace {

// Reads `path` into `config`; false with the reader's message in `error`.
bool load_config(const std::string& path, ks_config::ConfigFile& config, std::string& error) {
    // On any exception the reader's message goes to `error` and the config is cleared, so a failed
    // load leaves an empty file behind; upgrade_config relies on that to merge with an empty old
    // or update file.
    try {
        config.load(path);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        config.clear();
        return false;
    }
}

// Name of the setting a template comment switches off ("#name value" or
// "#name", no blank after the "#"); empty for a comment of words.
std::string disabled_setting_name(const std::string& line) {
    // Rejects one-character lines, "# text", "#\ttext" and "##…", so only a "#" glued to a word
    // can name a setting.
    if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || line[1] == '\t' || line[1] == '#') return "";
    // With no blank, find_first_of gives npos and npos - 1 still takes the rest of the line:
    // "#port 80" gives substr(1, 4) = "port", and "#port" gives "port" too.
    return line.substr(1, line.find_first_of(" \t") - 1);
}

}  // namespace

ConfigOptionPresenceType base_config_option_presence_type(const std::string&) { return Mandatory; }

std::string base_resolve_config_option_merge_conflict(const std::string&, const std::string& value) { return value; }

ConfigMergePolicy base_config_merge_policy() {
    // is_setting stays empty here, so with the base policy no commented-out template line is ever
    // taken for a switched-off setting.
    return {base_config_option_presence_type, base_resolve_config_option_merge_conflict, {}};
}

ks_config::ConfigFile get_merged_config(const ks_config::ConfigFile& old_config,
                                        const ks_config::ConfigFile& new_config,
                                        const ks_config::ConfigFile& update_config, const ConfigMergePolicy& policy) {
    ks_config::ConfigFile merged;
    merged.addComment(" Description variables");
    struct Name {
        std::string name;
        bool disabled;  // "#name value" in the template: a setting shipped switched off
    };
    std::vector<Name> names;
    for (auto it = new_config.begin(); it != new_config.end(); ++it) {
        const auto& entity = *it;
        const std::string line = entity->get();
        if (entity->getType() == ks_config::ConfigEntityType::Comment) {
            merged.addComment(line.substr(1));  // without its "#"
            // "#Keystone url" is prose: only a key of the module is a setting shipped off.
            const std::string name = disabled_setting_name(line);
            // A name that the template also defines as a live variable is not recorded as switched
            // off, and an empty is_setting function makes every comment plain text.
            if (!name.empty() && !new_config.variableExists(name) && policy.is_setting && policy.is_setting(name))
                names.push_back({name, true});
        } else {
            merged.addComment(line);
            if (entity->getType() == ks_config::ConfigEntityType::Variable)
                names.push_back({std::static_pointer_cast<ks_config::Variable>(entity)->getName(), false});
        }
    }
    merged.addComment("");
    merged.addComment(" Variables value");

    // Names keep template order; when a name appears twice, the first entry decides whether it is
    // treated as switched off.
    for (const auto& [name, disabled] : names) {
        if (merged.variableExists(name)) continue;  // a setting shown twice in the template
        // A switched-off template setting is always optional, whatever presence_type would say for
        // it.
        const ConfigOptionPresenceType presence = disabled ? Optional : policy.presence_type(name);
        // Precedence: the update file's value is taken as it stands, an old value goes through
        // resolve_conflict first, and a mandatory name with neither gets "" plus a warning; an
        // optional one is left out of the file.
        if (update_config.variableExists(name)) {
            merged.addVariable(name, update_config[name]);
        } else if (old_config.variableExists(name)) {
            merged.addVariable(name, policy.resolve_conflict(name, old_config[name]));
        } else if (presence == Mandatory) {
            KS_LOG(KsLogLvl::Warning) << "Variable " << kestrel::as_quoted_single(name)
                                      << " is mandatory and has no value. Module cannot be used";
            merged.addVariable(name, "");
        }
    }
    return merged;
}

// The argument must split into exactly three pieces at ':'. "a:b:c" works, "a:b" or "a:b:c:d"
// fails, and "a::c" gives an empty new path, so a path containing ':' cannot be passed.
bool upgrade_config(const std::string& update_config, const ConfigMergePolicy& policy) {
    KS_LOG(KsLogLvl::Info) << "UpgradeConfig options.configs_list: " << update_config << std::endl;

    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t colon = update_config.find(':', start);
        pieces.push_back(update_config.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 3) {
        KS_LOG(KsLogLvl::Error) << "Incorrect configuration file format";
        return false;
    }
    const std::string& old_path = pieces[0];
    const std::string& new_path = pieces[1];
    const std::string& update_path = pieces[2];

    std::string error;
    ks_config::ConfigFile old_config;
    // A missing old or update file only warns: it stays empty, so the merge draws on the template
    // and whatever file did load.
    if (!load_config(old_path, old_config, error)) {
        KS_LOG(KsLogLvl::Warning) << error;
        KS_LOG(KsLogLvl::Warning) << "Old configuration file " << old_path
                                  << " doesn't exists. Will use only new configuration file.";
    }
    ks_config::ConfigFile new_config;
    // The new file is both the template and the save destination, so without it there is nothing
    // to merge.
    if (!load_config(new_path, new_config, error)) {
        KS_LOG(KsLogLvl::Error) << error;
        KS_LOG(KsLogLvl::Error) << "New configuration file " << new_path
                                << " doesn't exists. Merge configuration files impossible.";
        return false;
    }
    ks_config::ConfigFile update;
    if (!load_config(update_path, update, error)) {
        KS_LOG(KsLogLvl::Warning) << error;
        KS_LOG(KsLogLvl::Warning) << "Update configuration file " << update_path << " doesn't exists";
    }

    const ks_config::ConfigFile merged = get_merged_config(old_config, new_config, update, policy);
    // The merged file holds the cloud's passwords: owner only, whatever the umask.
    if (!merged.save(new_path, 0600)) {
        KS_LOG(KsLogLvl::Error) << "Can't save " << kestrel::as_quoted_single(new_path);
        return false;
    }
    KS_LOG(KsLogLvl::Info) << "The module is installed" << std::endl;
    return true;
}

}  // namespace kestrel::module
