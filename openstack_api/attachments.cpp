// Volume attachments of servers through the compute service.
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api_base.h"
#include "openstack_api/exchange.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/url_segment.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

namespace json = boost::json;

namespace kestrel::openstack {

// Posts a volumeAttachment with a null device, leaving the device name to the service. The volume
// id goes in as a JSON string literal. The reply counts as success once member finds the
// "volumeAttachment" object, since the lambda accepts any such object.
int curlAPI_base::attach_volume(const std::string& server_id, const std::string& volume_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        KS_LOG(KsLogLvl::Info) << "Attaching volume " << as_quoted_single(volume_id) << " to VM "
                               << as_quoted_single(server_id) << " ..." << std::endl;
        // url_segment is applied to the server id before it goes into the path.
        const Exchange request{
            .signature = signature,
            .url = get_compute_url() + "/servers/" + url_segment(server_id) + "/os-volume_attachments",
            .method = POST,
            .body = "{\"volumeAttachment\": {\"volumeId\": " + json_string_literal(volume_id) + ", \"device\": null}}",
            .show_body = true};
        return exchange(*this, request,
                        member(*this, signature, 6,
                               {"volumeAttachment", ": volume attachment object is empty", ": json value is not an object",
                                ": json object is empty. Expected volume attachment info"},
                               [](const json::object&) { return 0; }));
    });
}

// Appends one entry per attachment, in the service's order, without clearing devices first, so
// entries from an earlier call stay in front.
int curlAPI_base::get_server_volume_devices(const std::string& server_id,
                                            std::vector<std::string>& devices) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        const Exchange request{.signature = signature,
                               .url = get_compute_url() + "/servers/" + url_segment(server_id) + "/os-volume_attachments"};
        return exchange(*this, request, document(6, [&](const json::object& top) {
            // at throws when "volumeAttachments" is missing; only a member of another kind reaches
            // the 6 below.
            const auto* attachments = top.at("volumeAttachments").if_array();
            if (attachments == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of volume attachments";
                return 6;
            }
            for (const auto& attachment : *attachments) {
                // null while the service has not named the device yet
                const auto& device = attachment.at("device");
                // The empty string keeps devices aligned one to one with the attachments, even
                // where a device has no name yet.
                devices.push_back(device.is_string() ? std::string(device.get_string()) : std::string());
            }
            return 0;
        }));
    });
}

// Deletes the attachment and expects 202. An empty reply is success; a non-empty one is read as an
// error object.
int curlAPI_base::detach_volume(const std::string& server_id, const std::string& volume_id) noexcept {
    const char* signature = __PRETTY_FUNCTION__;
    return guarded(signature, 6, [&] {
        KS_LOG(KsLogLvl::Info) << "Detaching volume " << as_quoted_single(volume_id) << " from VM "
                               << as_quoted_single(server_id) << " ..." << std::endl;
        const Exchange request{.signature = signature,
                               .url = get_compute_url() + "/servers/" + url_segment(server_id) +
                                      "/os-volume_attachments/" + url_segment(volume_id),
                               .method = DELETE,
                               .expected = 202};
        return exchange(*this, request, [&](const std::string& response) {
            if (response.empty()) {
                KS_LOG(KsLogLvl::Info) << "Volume " << as_quoted_single(volume_id) << " was successfully detached from VM "
                                       << as_quoted_single(server_id) << std::endl;
                return 0;
            }
            // An error object that says the attachment is gone already.
            std::string code;
            // The && binds before ?:, so only a readable error body whose code is "404" gives 0.
            // Any other body gives 6.
            return read_error_body(*this, signature, response, code) && code == "404" ? 0 : 6;
        });
    });
}

// Detaches each entry still marked attached and waits for its volume to report "available". An
// entry is marked detached only when both steps succeed, so afterwards the vector shows which
// volumes remain attached. Example: with three attached entries and a timeout on the second, the
// first and third are cleared, the second stays attached, and 2 is returned.
int curlAPI_base::detach_volumes(std::vector<volume_attachment_status>& volumes, const std::string& server_id) noexcept {
    // Every attached entry counts: one volume left attached to the proxy VM is
    // a failed detachment even when later entries went well.
    int result = 0;
    for (auto& entry : volumes) {
        // Entries already detached are neither requested again nor counted.
        if (!entry.attached) continue;
        int entry_result = 0;
        try {
            if (detach_volume(server_id, entry.volume_id) != 0) {
                KS_LOG_FN(KsLogLvl::Error) << ": unable to detach volume '" << entry.volume_id << "' from server '"
                                           << server_id << "'";
                entry_result = 2;
            } else {
                KS_LOG(KsLogLvl::Info) << "Wait while the detached volume '" << entry.volume_id
                                       << "' changes its state to 'available' ..." << std::endl;
                std::string status = "in-use";
                bool status_failed = false;
                // The first sleep gives the service time after the DELETE before the first status
                // read.
                PollWait::sleep();
                // Returning true on a failed status read ends the wait at once; status_failed
                // tells that stop apart from reaching "available".
                const bool available = PollWait::until([&] {
                    if (get_volume_status(entry.volume_id, status) != 0) {
                        status_failed = true;
                        return true;
                    }
                    return status == "available";
                });
                if (status_failed) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to get status of volume: '" << entry.volume_id << "'";
                    entry_result = 2;
                } else if (!available) {
                    KS_LOG_FN(KsLogLvl::Error) << ": unable to detach volume: '" << entry.volume_id << "' from server: '"
                                               << server_id << "'. Break by timeout " << PollWait::attempt_limit();
                    entry_result = 2;
                }
            }
        } catch (const std::exception& e) {
            // An exception ends only this entry; the loop goes on with the next one.
            KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
            entry_result = 2;
        }
        // result becomes 2 once any entry fails and never returns to 0.
        if (entry_result == 0) entry.attached = false;
        else result = entry_result;
    }
    return result;
}

}  // namespace kestrel::openstack
