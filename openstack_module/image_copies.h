#pragma once
// Writing restored device images onto the block devices of their volumes:
// one copy, and several at once with progress lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::openstack {

/// Copies regular file `image` onto block device `device` from its start
/// with dd (restore_copy_command: blocks of `block_size_mb` MB written
/// direct, the device flushed at the end), adding the bytes dd reports
/// written to `done` as it goes. dd runs in a process group of its own with
/// no deadline: a shutdown ends it. True when dd succeeded; else false with
/// `error` naming the cause (dd's last output lines).
/// With `disk_format` (a root disk's), the image is converted to raw onto
/// the device with qemu-img instead (convert_to_device_command), then the
/// device is flushed; `done` then moves only at the end.
[[nodiscard]] bool copy_image(const std::string& image, const std::string& device, unsigned block_size_mb,
                              std::atomic<std::uint64_t>& done, std::string& error,
                              const std::string& disk_format = "");

/// One image to write and the volume it is written for (named in messages).
struct ImageCopy {
    std::string image;
    std::string device;
    std::string volume_id;
    std::string disk_format;  ///< a root disk's format, converted to raw; empty: a device image, copied
};

/// Interval of the progress lines of copy_images.
inline constexpr std::chrono::seconds copy_progress_interval{5};

/// Copies every one of `copies` at once, at most `parallelism` at a time
/// (0: all), each a dd of its own (copy_image) watched by a thread. Every `progress_interval` an Info
/// line per running copy gives its bytes done and rate; a finished copy logs
/// its total. A failed copy lets the others end and fails the whole; a
/// shutdown ends every dd. True when every copy succeeded.
/// Messages begin with `signature`.
[[nodiscard]] bool copy_images(const std::string& signature, const std::vector<ImageCopy>& copies,
                               unsigned parallelism, unsigned block_size_mb,
                               std::chrono::milliseconds progress_interval = copy_progress_interval);

}  // namespace kestrel::openstack
