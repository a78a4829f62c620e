// disk_kind: what kind of disk holds a path, for the per-drive I/O gate.
// The path's st_dev leads to /sys/dev/block/MAJ:MIN (a partition is judged by its disk):
// `removable` 1 or a USB device path = Removable, an nvme* disk = Nvme, queue/rotational
// 1/0 = Hdd/Ssd. Anything that cannot be told (overlay or network file systems, no sysfs
// entry) is an error value carrying the reason; callers count it as Unknown.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace qm::platform {

enum class DiskKind { Nvme = 0, Ssd = 1, Hdd = 2, Removable = 3, Unknown = 4 };

std::string_view disk_kind_name(DiskKind kind);  // "Nvme", "Ssd", "Hdd", "Removable", "Unknown"

Result<DiskKind> disk_kind_of_device(dev_t device, const std::filesystem::path& root = "/");
Result<DiskKind> disk_kind_of_path(const std::filesystem::path& path, const std::filesystem::path& root = "/");

}  // namespace qm::platform
