#pragma once
// The OpenStack backup module. Placeholder with the framework's base
// behaviour only: every module operation reports failure until the OpenStack
// operations are implemented.
#include <string>

#include "framework/ks_module_universal.h"

class KsModuleOpenstack : public KsModuleUniversal {
public:
    explicit KsModuleOpenstack(const KsModuleOptions& opts);
    ~KsModuleOpenstack() override;

    [[nodiscard]] bool prepare_resource_before_backup(const bool& replica) override;
    [[nodiscard]] bool release_resource_after_backup() override;
    [[nodiscard]] bool load_module_config() override;
    void usage_custom() override;
    [[nodiscard]] int check_client(const bool& verbose) override;
    [[nodiscard]] std::string get_full_module_version() override;
    [[nodiscard]] int list_header_labels() override;
    [[nodiscard]] int list_all_resources() override;
    [[nodiscard]] int list_all_resources_with_header_labels() override;
    [[nodiscard]] bool resource_exists() override;
    [[nodiscard]] bool before_restore() override;
    [[nodiscard]] bool after_restore() override;
    [[nodiscard]] bool after_restore_last_file() override;
    [[nodiscard]] bool deployment(const bool& replica) override;
    void autonomous_options() override;
    void make_archiving() override;
};
