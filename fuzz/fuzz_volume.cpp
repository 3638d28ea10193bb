// Answers of the block storage service (and the compute service's volume
// attachments). The input is the operation's name on the first line, then
// the answers (fuzz_support.h).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

using kestrel::fuzz::ScriptedApi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrel::fuzz::setup();
    // An input with no line end has no operation name and is skipped.
    const auto input = kestrel::fuzz::named_input(data, size);
    if (!input) return 0;
    const std::string& operation = input->name;
    const conf settings = kestrel::fuzz::cloud_settings();
    // Every request of the chosen call takes the next scripted answer. A call that polls or makes
    // several requests reads several pieces, and it stops once the pieces run out, because every
    // later request fails.
    ScriptedApi api(settings, input->rest);
    // The ids and other arguments are fixed, so only the scripted answers vary from input to
    // input.
    const std::string volume_id = "6edbc2f4-1507-44f8-ac0d-eed1d2608d38";
    const std::string server_id = "9168b536-cd40-4630-b43f-b259807c6e87";
    std::string text;

    // A name that matches none of the operations makes no request.
    if (operation == "volume") {
        volume record;
        (void)api.get_volume_info(volume_id, record);
    } else if (operation == "create") {
        volume source;
        source.id = volume_id;
        source.name = "data";
        source.size = "10";
        source.volume_type = "lvmdriver-1";
        (void)api.create_volume(source, text, "b4d0a2a8-7c1e-4b0e-8f53-4f0c9f5e2a11");
    } else if (operation == "status") {
        (void)api.get_volume_status(volume_id, text);
    } else if (operation == "delete") {
        (void)api.delete_volume(volume_id);
    } else if (operation == "attach") {
        (void)api.attach_volume(server_id, volume_id);
    } else if (operation == "detach") {
        // Two entries, so one call works through more than one volume and reads answers for each
        // of them.
        std::vector<kestrel::openstack::volume_attachment_status> volumes{{volume_id, true}, {"other", true}};
        api.detach_and_remove_volumes(volumes, server_id);
    } else if (operation == "snapshot") {
        (void)api.create_snapshot("backup", volume_id, "data", text);
    } else if (operation == "snapshot_status") {
        (void)api.get_snapshot_status("b4d0a2a8-7c1e-4b0e-8f53-4f0c9f5e2a11", text);
    } else if (operation == "snapshot_delete") {
        (void)api.delete_snapshot("b4d0a2a8-7c1e-4b0e-8f53-4f0c9f5e2a11");
    }
    return 0;
}
