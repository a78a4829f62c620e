/*
 * Classifies the disk behind a path by following its device number into sysfs. disk_kind_of_path
 * gets the number from stat and hands it to disk_kind_of_device, which resolves the sysfs link,
 * climbs from a partition to its disk and then tests the disk's attributes in order.
 */
#include "platform/disk_kind.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/kernel_files.hpp"

namespace qm::platform {

std::string_view disk_kind_name(DiskKind kind) {
    switch (kind) {
        case DiskKind::Nvme: return "Nvme";
        case DiskKind::Ssd: return "Ssd";
        case DiskKind::Hdd: return "Hdd";
        case DiskKind::Removable: return "Removable";
        case DiskKind::Unknown: break;
    }
    return "Unknown";
}

Result<DiskKind> disk_kind_of_device(dev_t device, const fs::path& root) {
    const std::string id = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const fs::path link = under_root(root, "/sys/dev/block") / id;
    std::error_code ec;
    // The link points into /sys/devices; resolving it inside `root` keeps fake trees working.
    fs::path node = fs::canonical(link, ec);
    if (ec) return fail("no block device {} ({})", id, ec.message());
    // A partition's directory lies inside its disk's, as in block/sda/sda1, and the queue folder
    // read below belongs to the disk.
    if (fs::exists(node / "partition", ec)) node = node.parent_path();

    const std::string name = node.filename().string();
    const std::string device_path = node.string();
    // Tested first, so an SSD in a USB case is Removable and not Ssd. An unreadable flag counts as
    // 0.
    if (read_kernel_u64(node / "removable").value_or(0) == 1 || device_path.find("/usb") != std::string::npos) {
        return DiskKind::Removable;
    }
    if (name.starts_with("nvme")) return DiskKind::Nvme;
    if (auto rotational = read_kernel_u64(node / "queue" / "rotational")) {
        if (*rotational == 1) return DiskKind::Hdd;
        if (*rotational == 0) return DiskKind::Ssd;
    }
    return fail("block device {} ({}) says nothing about its kind", id, name);
}

Result<DiskKind> disk_kind_of_path(const fs::path& path, const fs::path& root) {
    struct stat st {};
    // stat follows symbolic links, so the disk judged is the target's; a path that does not exist
    // is an error.
    if (::stat(path.c_str(), &st) != 0) return fail("stat {}: {}", path.string(), std::strerror(errno));
    return disk_kind_of_device(st.st_dev, root);
}

}  // namespace qm::platform
