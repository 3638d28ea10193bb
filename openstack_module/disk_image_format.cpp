#include "openstack_module/disk_image_format.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "utils/process.h"
#include "utils/shell_word.h"

namespace kestrel::openstack {

namespace json = boost::json;

namespace {

// The image service's disk formats qemu-img reads, with its names for them.
constexpr std::array<std::pair<const char*, const char*>, 6> qemu_formats{{
    {"raw", "raw"},
    {"qcow2", "qcow2"},
    {"vmdk", "vmdk"},
    {"vdi", "vdi"},
    {"vhd", "vpc"},
    {"vhdx", "vhdx"},
}};

// A relative path starting with "json:" or a protocol prefix would be read
// as one: "./" keeps it a file name.
std::string as_file_argument(const std::string& path) {
    return as_shell_word(path.starts_with('/') ? path : "./" + path);
}

std::string text_member(const json::object& object, const char* name) {
    const auto* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// A qcow2 data file, or a vmdk extent other than the image itself.
std::string external_data_file(const json::object& info) {
    const auto* specific = info.if_contains("format-specific");
    if (specific == nullptr || !specific->is_object()) return {};
    const auto* data = specific->as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return {};
    const json::object& fields = data->as_object();
    if (std::string file = text_member(fields, "data-file"); !file.empty()) return file;
    const auto* extents = fields.if_contains("extents");
    if (extents == nullptr || !extents->is_array()) return {};
    const std::string self = text_member(info, "filename");
    for (const auto& extent : extents->get_array()) {
        if (!extent.is_object()) continue;
        std::string file = text_member(extent.get_object(), "filename");
        if (!file.empty() && file != self) return file;
    }
    return {};
}

}  // namespace

std::string qemu_format(const std::string& disk_format) {
    for (const auto& [service, qemu] : qemu_formats)
        if (disk_format == service) return qemu;
    return {};
}

bool parse_image_info(std::string_view text, disk_image_header& header, std::string& error) {
    json::error_code code;
    const json::value value = json::parse(text, code);
    if (code || !value.is_object()) {
        error = "qemu-img gave no JSON object";
        return false;
    }
    const json::object& info = value.get_object();
    const auto* size = info.if_contains("virtual-size");
    if (size == nullptr || !(size->is_uint64() || (size->is_int64() && size->get_int64() >= 0))) {
        error = "qemu-img gave no virtual size";
        return false;
    }
    header = {};
    header.virtual_size = size->is_uint64() ? size->get_uint64() : static_cast<std::uint64_t>(size->get_int64());
    header.backing_file = text_member(info, "full-backing-filename");
    if (header.backing_file.empty()) header.backing_file = text_member(info, "backing-filename");
    header.data_file = external_data_file(info);
    return true;
}

bool read_image_header(const std::string& path, const std::string& disk_format, disk_image_header& header,
                       std::string& error) {
    const std::string format = qemu_format(disk_format);
    if (format.empty()) {
        error = "qemu-img does not read the disk format '" + disk_format + "'";
        return false;
    }
    // Standard error goes with the output (execute_command joins them): on
    // success qemu-img writes nothing there, on a failure it is the reason.
    std::string output;
    const int status = ks_utils_common::execute_command(
        "qemu-img info --output=json -f " + format + " " + as_file_argument(path), output, {});
    if (status != 0) {
        error = "qemu-img info ended with " + std::to_string(status) + ": " + output;
        return false;
    }
    return parse_image_info(output, header, error);
}

std::string external_file_refusal(const disk_image_header& header) {
    if (!header.backing_file.empty()) return "it names the backing file '" + header.backing_file + "'";
    if (!header.data_file.empty()) return "it names the external data file '" + header.data_file + "'";
    return {};
}

std::string convert_to_device_command(const std::string& path, const std::string& disk_format,
                                      const std::string& device) {
    // -n: the volume exists, qemu-img must not try to create it. -t none
    // writes past the proxy's page cache (as dd's oflag=direct does) and -W
    // lets writes land out of order: the device is flushed once at the end,
    // and the two together more than halve the time onto a volume.
    return "qemu-img convert -n -t none -W -f " + qemu_format(disk_format) + " -O raw " + as_file_argument(path) +
           " " +
           as_shell_word(device);
}

}  // namespace kestrel::openstack
