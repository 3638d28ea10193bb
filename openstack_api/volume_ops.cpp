// Volumes and snapshots through the block-storage service, attachments
// through the compute service.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/json_helpers.h"
#include "openstack_api/url_segment.h"
#include "utils/poll_wait.h"
#include "utils/quoting.h"

namespace json = boost::json;
using kestrel::as_quoted_single;
using kestrel::openstack::add_string_in_quotes;
using kestrel::openstack::json_string_literal;
using kestrel::openstack::json_text;
using kestrel::openstack::json_text_unquoted;
using kestrel::openstack::parse_result_string;
using kestrel::openstack::url_segment;
using kestrel::openstack::volume_attachment_status;

namespace {

// Reads a JSON value that must be a string; any other kind throws, and the callers' catch blocks
// turn that into return code 6.
std::string string_of(const json::value& value) { return std::string(value.as_string()); }

// A member that may be null: null leaves the field as it was.
void assign_string_or_null(const json::value& value, std::string& field) {
    // A null member leaves the field as it was, so a field that was empty before the read stays
    // empty.
    if (!value.is_null()) field = string_of(value);
}

// Builds one attachment from the three members it knows and ignores the rest; a missing member
// leaves its field default-constructed. A non-string attachment_id or device throws, while
// host_name may also be null.
volume_attachment read_attachment(const json::object& element) {
    volume_attachment attachment;
    for (const auto& member : element) {
        if (member.key() == "attachment_id") attachment.attachment_id = string_of(member.value());
        else if (member.key() == "host_name") assign_string_or_null(member.value(), attachment.host_name);
        else if (member.key() == "device") attachment.device = string_of(member.value());
    }
    return attachment;
}

// Each known key is copied through json_text_unquoted, and unknown keys are skipped. Only
// image_name, min_disk and min_ram accept null, which leaves the earlier value in place.
void read_image_metadata(const json::object& object, volume_image_metadata& metadata) {
    for (const auto& member : object) {
        const auto key = member.key();
        const auto& value = member.value();
        // Shorthand that writes the current member's unquoted text into the given field.
        const auto text = [&value](std::string& field) { field = json_text_unquoted(value); };
        if (key == "image_type") text(metadata.image_type);
        else if (key == "distro") text(metadata.distro);
        else if (key == "hw_vif_model") text(metadata.hw_vif_model);
        else if (key == "hw_qemu_guest_agent") text(metadata.hw_qemu_guest_agent);
        else if (key == "hw_disk_bus") text(metadata.hw_disk_bus);
        else if (key == "hw_scsi_model") text(metadata.hw_scsi_model);
        else if (key == "image_id") text(metadata.image_id);
        else if (key == "image_name") { if (!value.is_null()) text(metadata.image_name); }
        else if (key == "checksum") text(metadata.checksum);
        else if (key == "container_format") text(metadata.container_format);
        else if (key == "disk_format") text(metadata.disk_format);
        else if (key == "min_disk") { if (!value.is_null()) text(metadata.min_disk); }
        else if (key == "min_ram") { if (!value.is_null()) text(metadata.min_ram); }
        else if (key == "size") text(metadata.size);
    }
}

// The members of a "volume" object in document order. 0 or 6; throws when a
// string member has another kind.
int read_volume(const json::object& object, volume& record, const char* signature) {
    // A later duplicate key overwrites an earlier one for the plain fields. The metadata pairs and
    // the attachments are appended, so a record reused across calls keeps entries from before.
    // Returning 6 partway leaves the members already read assigned.
    for (const auto& member : object) {
        const auto key = member.key();
        const auto& value = member.value();
        if (key == "id") record.id = string_of(value);
        else if (key == "status") record.status = string_of(value);
        else if (key == "size") record.size = json_text(value);
        else if (key == "availability_zone") record.availability_zone = string_of(value);
        else if (key == "name") assign_string_or_null(value, record.name);
        else if (key == "description") assign_string_or_null(value, record.description);
        else if (key == "volume_type") assign_string_or_null(value, record.volume_type);
        else if (key == "snapshot_id") assign_string_or_null(value, record.snapshot_id);
        else if (key == "source_volid") assign_string_or_null(value, record.source_volid);
        else if (key == "user_id") record.user_id = string_of(value);
        else if (key == "bootable") record.bootable = string_of(value);
        else if (key == "encrypted") record.encrypted = json_text(value);
        else if (key == "replication_status") assign_string_or_null(value, record.replication_status);
        else if (key == "consistencygroup_id") assign_string_or_null(value, record.consistencygroup_id);
        else if (key == "multiattach") record.multiattach = json_text(value);
        else if (key == "os-vol-tenant-attr:tenant_id") record.tenant_id = string_of(value);
        else if (key == "metadata") {
            // The metadata member must be an object. An empty one is only logged at Info and
            // skipped, unlike the image metadata further down, where an empty object fails the
            // read.
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume metadata";
                return 6;
            }
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": json object value is empty. Expected volume metadata" << std::endl;
                continue;
            }
            // Every pair is appended in document order, with its value rendered by
            // json_text_unquoted whatever its JSON kind.
            for (const auto& pair : *metadata) record.metadata.emplace_back(pair.key(), json_text_unquoted(pair.value()));
        } else if (key == "attachments") {
            // An empty attachments array is normal for a volume that is not attached. Each
            // element, though, must be a non-empty object, or the read stops with 6.
            const auto* attachments = value.if_array();
            if (attachments == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json is not an array of volume attachments";
                return 6;
            }
            if (attachments->empty()) {
                KS_LOG(KsLogLvl::Info) << signature << ": volume attachments array is empty" << std::endl;
                continue;
            }
            for (const auto& element : *attachments) {
                const auto* attachment = element.if_object();
                if (attachment == nullptr) {
                    KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume attachment";
                    return 6;
                }
                if (attachment->empty()) {
                    KS_LOG(KsLogLvl::Error) << signature
                                            << ": json object value is empty. Expected volume attachment info";
                    return 6;
                }
                // Attachment members other than the three read_attachment knows are dropped here.
                record.attachments.push_back(read_attachment(*attachment));
            }
        } else if (key == "volume_image_metadata") {
            // The image metadata must be a non-empty object; both a wrong kind and an empty object
            // return 6.
            const auto* metadata = value.if_object();
            if (metadata == nullptr) {
                KS_LOG(KsLogLvl::Error) << signature << ": json value is not an object: volume image metadata";
                return 6;
            }
            if (metadata->empty()) {
                KS_LOG(KsLogLvl::Error) << signature << ": json object value is empty. Expected volume image metadata";
                return 6;
            }
            read_image_metadata(*metadata, record.image_metadata);
        }
    }
    // Also 0 when the object held none of the known keys, leaving the record unchanged.
    return 0;
}

// The recorded size goes into the body as a number; anything but digits is
// sent as a string (which the service refuses) so it cannot change the body.
std::string size_value(const std::string& size) {
    // Only a non-empty, all-digit text passes as a number. "20" goes in as 20, while "" or "20,
    // \"x\": 1" go through json_string_literal and become a JSON string.
    const bool digits = !size.empty() && std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? size : json_string_literal(size);
}

// A "metadata" object: `own` without the keys the mark sets, then the mark
// (the watch's, none without a watch).
std::string metadata_object(const kestrel::openstack::MetadataPairs& own, const kestrel::openstack::ObjectWatch* watch) {
    // Gives `mark` something to bind to when there is no watch; it lives until the function
    // returns, as long as the reference.
    const kestrel::openstack::MetadataPairs none;
    const auto& mark = watch != nullptr ? watch->mark() : none;
    std::string text;
    // An own pair whose key the mark also sets is left out, so each key appears once and the
    // mark's value wins. For example, own {a, k} with mark {k} gives a from own followed by k from
    // the mark.
    for (const auto& pair : own)
        if (std::none_of(mark.begin(), mark.end(), [&](const auto& m) { return m.first == pair.first; }))
            text += ", " + add_string_in_quotes(pair.first) + ": " + add_string_in_quotes(pair.second);
    // The mark's values are strings even when empty: the service refuses null.
    for (const auto& pair : mark) text += ", " + json_string_literal(pair.first) + ": " + json_string_literal(pair.second);
    // Every entry was prefixed with ", ", so substr(2) removes the first separator; with no
    // entries the result is "{}".
    return "{" + (text.empty() ? text : text.substr(2)) + "}";
}

}  // namespace

// Fetches one volume and fills `record` from the "volume" member through read_volume. A failed
// request or a code other than 200 gives 2; bad JSON, a wrong shape or an exception gives 6.
// Top-level members other than "volume" are skipped, so a reply without one returns 0 with
// `record` untouched.
int curlAPI::get_volume_info(const std::string& id, volume& record) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/volumes/" + url_segment(id), kestrel::openstack::GET, response,
                                     "", false, true) != 0) {
            return 2;
        }
        // http_code holds the status of the request just made by process_curl_api_request.
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get details for volume " << id << ", got http code: " << http_code
                                       << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        // get_object throws when the reply is not a JSON object, which the catch blocks turn into
        // 6.
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": volume object is empty";
            return 6;
        }
        for (const auto& member : top) {
            if (member.key() != "volume") continue;
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not a 'volume' object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected volume info";
                return 6;
            }
            // The signature is passed so that read_volume's messages name this method.
            if (int rc = read_volume(*object, record, __PRETTY_FUNCTION__); rc != 0) return rc;
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// The snapshot id by value: the signature is what the messages name.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
int curlAPI::create_volume(const volume& source, std::string& new_id, std::string snapshot_id) noexcept {
    try {
        // The body is assembled as text. Every value goes through size_value, add_string_in_quotes
        // or json_string_literal, so the source's fields cannot add members of their own.
        std::string body = "{\"volume\": {\"size\": " + size_value(source.size);
        body += ", \"availability_zone\": " + add_string_in_quotes(source.availability_zone);
        // Without a snapshot the volume is copied from the source's image, description and
        // metadata. imageRef is added only when the stored bootable text is exactly "true", so a
        // source with "false" yields a volume made without an image.
        if (snapshot_id.empty()) {
            if (source.bootable == "true") body += ", \"imageRef\": " + add_string_in_quotes(source.image_metadata.image_id);
            body += ", \"description\": " + add_string_in_quotes(source.description);
            body += ", \"metadata\": " + metadata_object(source.metadata, watch);
        } else {
            body += ", \"snapshot_id\": " + add_string_in_quotes(snapshot_id);
            // The snapshot id is escaped as part of the description text rather than inserted raw.
            body += ", \"description\": " + json_string_literal("Based on snapshot " + snapshot_id);
            // From a snapshot, metadata is sent only with a watch, and then it holds the mark
            // alone.
            if (watch != nullptr) body += ", \"metadata\": " + metadata_object({}, watch);
        }
        body += ", \"volume_type\": " + add_string_in_quotes(source.volume_type);
        body += ", \"consistencygroup_id\": " + add_string_in_quotes(source.consistencygroup_id);
        body += ", \"name\": " + add_string_in_quotes(source.name);
        body += "}}";

        std::string response;
        // The watch is asked after the body is built and before anything is sent; a refusal
        // returns 2 without any request.
        if (watch != nullptr && !watch->creating(kestrel::openstack::ObjectKind::volume)) return 2;
        if (process_curl_api_request(get_volume_url() + "/volumes", kestrel::openstack::POST, response, body, false,
                                     true) != 0) {
            return 2;
        }
        // A 4xx is reported to the watch as a refusal before the 202 check logs the failure; other
        // failing codes are not reported to it.
        if (watch != nullptr && http_code >= 400 && http_code < 500) watch->refused(kestrel::openstack::ObjectKind::volume);
        if (http_code != 202) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to create a volume, got http code: " << http_code
                                       << ", API response: " << response;
            KS_LOG_FN(KsLogLvl::Error) << "POST request was:\n" << body;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": volume object is empty";
            return 6;
        }
        std::string id;
        // Any top-level member other than "volume" is taken as an error body and fails with 6,
        // even when a "volume" member came earlier.
        for (const auto& member : top) {
            if (member.key() != "volume") {
                std::string code;
                std::string message;
                if (get_error_info(member.value(), code, message) == 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": returned code: " << code << ", error message: " << message;
                } else {
                    KS_LOG_FN(KsLogLvl::Error) << ": server returned not a 'volume' object";
                }
                return 6;
            }
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected volume info";
                return 6;
            }
            // The id must be a string, or string_of throws and the call returns 6.
            if (const auto* value = object->if_contains("id")) id = string_of(*value);
        }
        // With no id, the watch is not told of a creation and new_id is left as it was.
        if (id.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": got empty ID for created volume";
            return 6;
        }
        // The watch records the id before new_id is moved out, so both always see the same value.
        if (watch != nullptr) watch->created(kestrel::openstack::ObjectKind::volume, id);
        new_id = std::move(id);
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Deletes only entries no longer marked attached. Each failure is logged as a Warning, and the
// loop goes on to the next entry.
void curlAPI::remove_volumes(const std::vector<volume_attachment_status>& volumes) noexcept {
    for (const auto& entry : volumes) {
        if (entry.attached) continue;
        if (delete_volume(entry.volume_id) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": unable to delete volume '" << entry.volume_id << "'";
        }
    }
}

// Deletes every record, whatever its attachments; failures are only logged.
void curlAPI::remove_volumes(const std::vector<volume>& volumes) noexcept {
    for (const auto& record : volumes) {
        if (delete_volume(record.id) != 0) {
            KS_LOG_FN(KsLogLvl::Warning) << ": unable to delete volume " << as_quoted_single(record.id);
        }
    }
}

// Detaching must come first: detach_volumes clears `attached` on the entries that detached, and
// only those are deleted after.
void curlAPI::detach_and_remove_volumes(std::vector<volume_attachment_status>& volumes,
                                        const std::string& server_id) noexcept {
    // Its result is in the flags: remove_volumes deletes only what is detached.
    (void)detach_volumes(volumes, server_id);
    remove_volumes(volumes);
}

// Volumes are handled before the snapshots. Each snapshot deletion result is discarded, so one
// failure does not stop the others.
void curlAPI::clean_after_backup(const std::vector<std::string>& snapshot_ids,
                                 std::vector<volume_attachment_status>& volumes,
                                 const std::string& server_id) noexcept {
    detach_and_remove_volumes(volumes, server_id);
    for (const auto& snapshot_id : snapshot_ids) (void)delete_snapshot(snapshot_id);
}

namespace kestrel::openstack {

// A 404 sets the status to "volume-does-not-exist" and returns 0, so a caller polling for a state
// sees a status instead of an error. Other codes than 200 give 2, and shape errors give 6.
int curlAPI_base::get_volume_status(const std::string& id, std::string& status) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/volumes/" + url_segment(id), GET, response, "", false,
                                     true) != 0) {
            return 2;
        }
        if (http_code == 404) {
            status = "volume-does-not-exist";
            return 0;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status for volume " << id << ", got http code: " << http_code
                                       << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": volume object is empty";
            return 6;
        }
        for (const auto& member : top) {
            if (member.key() != "volume") continue;
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not a 'volume' object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected volume info";
                return 6;
            }
            // A volume object without a status member leaves `status` as the caller passed it.
            if (const auto* value = object->if_contains("status")) status = string_of(*value);
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// A 404 counts as already removed: it is logged as a Warning, the watch is told, and the call
// returns 0. A 202 also informs the watch. A non-empty 202 body is reported as an error and gives
// 6 after the watch was told.
int curlAPI_base::delete_volume(const std::string& id) noexcept {
    try {
        KS_LOG(KsLogLvl::Info) << "Removing volume '" << id << "' ..." << std::endl;
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/volumes/" + url_segment(id), DELETE, response, "", false,
                                     true) != 0) {
            return 2;
        }
        if (http_code == 404) {
            KS_LOG_FN(KsLogLvl::Warning) << ": volume " << as_quoted_single(id) << " does not exist";
            if (watch != nullptr) watch->deleted(ObjectKind::volume, id);
            return 0;
        }
        if (http_code == 202) {
            if (watch != nullptr) watch->deleted(ObjectKind::volume, id);
            if (response.empty()) {
                KS_LOG(KsLogLvl::Info) << "Volume '" << id << "' was removed successfully" << std::endl;
                return 0;
            }
            report_error_body(__PRETTY_FUNCTION__, response);
            return 6;
        }
        KS_LOG_FN(KsLogLvl::Error) << ": unable to delete volume " << id << ", got http code: " << http_code
                                   << ", API response: " << response;
        return 2;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Attaches through the compute service. The null device leaves naming the device to that service,
// as get_server_volume_devices shows later.
int curlAPI_base::attach_volume(const std::string& server_id, const std::string& volume_id) noexcept {
    try {
        KS_LOG(KsLogLvl::Info) << "Attaching volume " << as_quoted_single(volume_id) << " to VM "
                               << as_quoted_single(server_id) << " ..." << std::endl;
        const std::string body =
            "{\"volumeAttachment\": {\"volumeId\": " + json_string_literal(volume_id) + ", \"device\": null}}";
        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers/" + url_segment(server_id) + "/os-volume_attachments",
                                     POST, response, body, false, true) != 0) {
            return 2;
        }
        // Only 200 is accepted. The reply is checked just for shape, a non-empty volumeAttachment
        // object, and its contents are not read; a reply without that member still returns 0.
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": got http code: " << http_code << ", API response: " << response;
            KS_LOG_FN(KsLogLvl::Error) << "POST request was:\n" << body;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": volume attachment object is empty";
            return 6;
        }
        for (const auto& member : top) {
            if (member.key() != "volumeAttachment") continue;
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected volume attachment info";
                return 6;
            }
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Appends one entry per attachment without clearing `devices`. A missing volumeAttachments or
// device member makes at() throw, giving 6. For example, devices "/dev/vdb" and null append
// "/dev/vdb" and "".
int curlAPI_base::get_server_volume_devices(const std::string& server_id,
                                            std::vector<std::string>& devices) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers/" + url_segment(server_id) + "/os-volume_attachments",
                                     GET, response, "", false, true) != 0) {
            return 2;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": got http code: " << http_code << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto* attachments = document.at("volumeAttachments").if_array();
        if (attachments == nullptr) {
            KS_LOG_FN(KsLogLvl::Error) << ": json is not an array of volume attachments";
            return 6;
        }
        for (const auto& attachment : *attachments) {
            // null while the service has not named the device yet
            const auto& device = attachment.at("device");
            devices.push_back(device.is_string() ? string_of(device) : std::string());
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Both ids are encoded as single path segments. Only 202 passes, and an empty body means success.
// A non-empty body is read as an error, and its code "404" returns 0, an attachment already gone,
// though it is still logged as an Error.
int curlAPI_base::detach_volume(const std::string& server_id, const std::string& volume_id) noexcept {
    try {
        KS_LOG(KsLogLvl::Info) << "Detaching volume " << as_quoted_single(volume_id) << " from VM "
                               << as_quoted_single(server_id) << " ..." << std::endl;
        std::string response;
        if (process_curl_api_request(get_compute_url() + "/servers/" + url_segment(server_id) +
                                         "/os-volume_attachments/" + url_segment(volume_id),
                                     DELETE, response, "", false, true) != 0) {
            return 2;
        }
        if (http_code != 202) {
            KS_LOG_FN(KsLogLvl::Error) << ": got http code: " << http_code << ", API response: " << response;
            return 2;
        }
        if (response.empty()) {
            KS_LOG(KsLogLvl::Info) << "Volume " << as_quoted_single(volume_id) << " was successfully detached from VM "
                                   << as_quoted_single(server_id) << std::endl;
            return 0;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": error message object is empty";
            return 6;
        }
        std::string code;
        std::string message;
        // The first member of the reply is taken as the error object, whatever its key.
        if (get_error_info(top.begin()->value(), code, message) != 0) {
            KS_LOG_FN(KsLogLvl::Error) << ": got non empty reply from server";
            return 6;
        }
        KS_LOG_FN(KsLogLvl::Error) << ": returned code: " << code << ", error message: " << message;
        return code == "404" ? 0 : 6;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Detaches each entry marked attached and waits for the volume to become available. The result is
// 0 only when every attached entry got through; any failed entry makes it 2.
int curlAPI_base::detach_volumes(std::vector<volume_attachment_status>& volumes, const std::string& server_id) noexcept {
    // Every attached entry counts: one volume left attached to the proxy VM is
    // a failed detachment even when later entries went well.
    int result = 0;
    for (auto& entry : volumes) {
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
                // One pause comes before PollWait::until starts querying. The status starts as
                // "in-use", so it never reads as available before a query has run.
                PollWait::sleep();
                // The predicate also returns true when a status query fails, which ends the wait
                // early. That is why status_failed is checked before `available`.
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
                                               << server_id << "'. Break by timeout " << PollWait::default_attempts;
                    entry_result = 2;
                }
            }
        } catch (const std::exception& e) {
            KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
            entry_result = 2;
        }
        // Only a success clears the flag. Failed entries stay marked attached, so remove_volumes
        // leaves them alone.
        if (entry_result == 0) entry.attached = false;
        else result = entry_result;
    }
    return result;
}

// The snapshot is named "snapshot-" plus the volume name, or the volume id when the name is empty.
// force is sent as true, and metadata only with a watch, holding just its mark.
int curlAPI_base::create_snapshot(const std::string& description, const std::string& volume_id,
                                  const std::string& volume_name, std::string& snapshot_id) noexcept {
    try {
        const std::string body = "{\"snapshot\": {\"name\": " +
                                 json_string_literal("snapshot-" + (volume_name.empty() ? volume_id : volume_name)) +
                                 ", \"description\": " + json_string_literal(description) +
                                 ", \"volume_id\": " + json_string_literal(volume_id) + ", \"force\": true" +
                                 (watch != nullptr ? ", \"metadata\": " + metadata_object({}, watch) : "") + "}}";
        KS_LOG(KsLogLvl::Info) << "Creating a snapshot for volume " << as_quoted_single(volume_id) << " ..." << std::endl;
        std::string response;
        // The watch is asked before the request; a refusal returns 2 and nothing is sent.
        if (watch != nullptr && !watch->creating(ObjectKind::snapshot)) return 2;
        if (process_curl_api_request(get_volume_url() + "/snapshots", POST, response, body, false, true) != 0) return 2;
        // The reply is parsed whatever its HTTP code. An error body has a top-level member other
        // than "snapshot", which the loop logs through get_error_info before returning 6.
        if (watch != nullptr && http_code >= 400 && http_code < 500) watch->refused(ObjectKind::snapshot);
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": snapshot object is empty";
            return 6;
        }
        std::string id;
        for (const auto& member : top) {
            if (member.key() != "snapshot") {
                std::string code;
                std::string message;
                if (get_error_info(member.value(), code, message) == 0) {
                    KS_LOG_FN(KsLogLvl::Error) << ": returned code: " << code << ", error message: " << message;
                } else {
                    KS_LOG_FN(KsLogLvl::Error) << ": server returned not a 'snapshot' object";
                }
                return 6;
            }
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected snapshot info";
                return 6;
            }
            if (const auto* value = object->if_contains("id")) id = string_of(*value);
        }
        if (id.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": got empty ID for created snapshot";
            return 6;
        }
        // The watch learns the id only once a non-empty one has been read; snapshot_id is
        // untouched on every failure.
        if (watch != nullptr) watch->created(ObjectKind::snapshot, id);
        snapshot_id = std::move(id);
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Unlike get_volume_status, a 404 here gets no special handling: every code but 200 gives 2.
int curlAPI_base::get_snapshot_status(const std::string& id, std::string& status) noexcept {
    try {
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/snapshots/" + url_segment(id), GET, response, "", false,
                                     true) != 0) {
            return 2;
        }
        if (http_code != 200) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to get status for snapshot " << id << ", got http code: "
                                       << http_code << ", API response: " << response;
            return 2;
        }
        json::value document;
        if (parse_result_string(response, document) != 0) return 6;
        const auto& top = document.get_object();
        if (top.empty()) {
            KS_LOG_FN(KsLogLvl::Error) << ": snapshot object is empty";
            return 6;
        }
        for (const auto& member : top) {
            if (member.key() != "snapshot") continue;
            const auto* object = member.value().if_object();
            if (object == nullptr) {
                KS_LOG_FN(KsLogLvl::Error) << ": json value is not an object";
                return 6;
            }
            if (object->empty()) {
                KS_LOG_FN(KsLogLvl::Error) << ": json object is empty. Expected snapshot info";
                return 6;
            }
            // A snapshot object without a status member leaves `status` unchanged.
            if (const auto* value = object->if_contains("status")) status = string_of(*value);
        }
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

// Only 202 counts, so a missing snapshot gives 2, unlike delete_volume's 404. On 202 the watch is
// told of the deletion before the body is checked, and a non-empty body then gives 6.
int curlAPI_base::delete_snapshot(const std::string& id) noexcept {
    try {
        KS_LOG(KsLogLvl::Info) << "Removing snapshot '" << id << "' ..." << std::endl;
        std::string response;
        if (process_curl_api_request(get_volume_url() + "/snapshots/" + url_segment(id), DELETE, response, "", false,
                                     true) != 0) {
            return 2;
        }
        if (http_code != 202) {
            KS_LOG_FN(KsLogLvl::Error) << ": unable to delete the snapshot " << id << ", got http code: " << http_code
                                       << ", API response: " << response;
            return 2;
        }
        if (watch != nullptr) watch->deleted(ObjectKind::snapshot, id);
        if (!response.empty()) {
            report_error_body(__PRETTY_FUNCTION__, response);
            return 6;
        }
        KS_LOG(KsLogLvl::Info) << "Snapshot '" << id << "' was removed successfully" << std::endl;
        return 0;
    } catch (const boost::system::system_error& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": json: " << e.what();
    } catch (const std::exception& e) {
        KS_LOG_FN(KsLogLvl::Error) << ": exception:" << e.what();
    }
    return 6;
}

}  // namespace kestrel::openstack
