/*
 * Limits how many readers work on one drive at once, with a counter and condition variable per
 * device id. A path is resolved to its device, the device to a gate that is created on first use
 * and kept in a map, and the reader then waits on that gate for a slot. The permit it gets shares
 * ownership of the gate and hands the slot back on release. Foreground previews take no slot; they
 * only raise a counter that makes waiting readers hold back.
 */
#include "media/decode/drive_io.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/log/logger.hpp"

namespace qm::media {

namespace {

constexpr std::string_view kLog = "quillmere_lib::media::drive_io";

// Falls back to the parent folder, so a file that does not exist yet still maps to the drive it
// would be on.
std::optional<dev_t> device_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path.has_parent_path() && ::stat(path.parent_path().c_str(), &st) == 0) return st.st_dev;
    return std::nullopt;
}

std::mutex g_probe_mutex;
DriveGates::Probe g_probe;

}  // namespace

std::string_view drive_tier_name(DriveTier tier) {
    switch (tier) {
        case DriveTier::Nvme: return "Nvme";
        case DriveTier::Ssd: return "Ssd";
        case DriveTier::Hdd: return "Hdd";
        case DriveTier::Removable: return "Removable";
        case DriveTier::Unknown: return "Unknown";
        case DriveTier::SystemDrive: return "SystemDrive";
    }
    return "Unknown";
}

unsigned drive_tier_permits(DriveTier tier) {
    switch (tier) {
        case DriveTier::Nvme: return 12;
        case DriveTier::Ssd: return 6;
        case DriveTier::SystemDrive: return 0;
        default: return 3;
    }
}

DrivePermit& DrivePermit::operator=(DrivePermit&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

// Dropping the gate pointer at the end makes a second call do nothing, so an explicit release
// followed by the destructor gives back one slot, not two.
void DrivePermit::release() {
    if (!gate_) return;
    {
        std::lock_guard lock(gate_->mutex);
        if (gate_->active > 0) --gate_->active;
    }
    gate_->cv.notify_one();
    gate_.reset();
}

DriveGates::DriveGates(Probe probe, std::optional<dev_t> system_device, Limits limits)
    : probe_(std::move(probe)), system_device_(system_device), limits_(limits) {}

// The map lock is held through the probe, so two readers arriving together cannot create two gates
// for one device. The tier found first stays cached, and a null entry records an ungated drive.
std::shared_ptr<DriveGate> DriveGates::gate_for(dev_t device) {
    std::lock_guard lock(map_mutex_);
    if (auto it = gates_.find(device); it != gates_.end()) return it->second;
    const unsigned major_id = major(device), minor_id = minor(device);
    if (system_device_ && *system_device_ == device) {
        log::info(kLog, "[DriveIo] root={}:{} tier=SystemDrive permits=0 (ungated)", major_id, minor_id);
        gates_.emplace(device, nullptr);
        return nullptr;
    }
    const DriveTier tier = probe_ ? probe_(device) : DriveTier::Unknown;
    const unsigned permits = drive_tier_permits(tier);
    log::info(kLog, "[DriveIo] root={}:{} tier={} permits={}", major_id, minor_id, drive_tier_name(tier), permits);
    std::shared_ptr<DriveGate> gate;
    if (permits > 0) {
        gate = std::make_shared<DriveGate>();
        gate->permits = permits;
    }
    gates_.emplace(device, gate);
    return gate;
}

DrivePermit DriveGates::acquire(const std::filesystem::path& path) {
    const auto device = device_of(path);
    if (!device) return DrivePermit();
    auto gate = gate_for(*device);
    if (!gate) return DrivePermit();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(gate->mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const bool free = gate->active < gate->permits;
        const bool foreground = foreground_.load() > 0;
        if (free && (!foreground || now - start >= limits_.foreground_grace)) {
            ++gate->active;
            return DrivePermit(gate);
        }
        // Past the limit the reader goes on; its permit still counts (never below 0 on release).
        if (now - start >= limits_.give_up) {
            // This may exceed the limit: with 3 permits and 3 active the count becomes 4, and two
            // releases are needed before a waiter finds a free slot.
            ++gate->active;
            return DrivePermit(gate);
        }
        // With a slot free, only the foreground holds the reader back, so it wakes at 3 s; with
        // none free it sleeps until a notify or the 45 s limit.
        const auto until = start + ((free && foreground) ? limits_.foreground_grace : limits_.give_up);
        gate->cv.wait_until(lock, until);
    }
}

DriveGates::ForegroundPreview DriveGates::begin_foreground_preview() {
    ++foreground_;
    return ForegroundPreview(this);
}

DriveGates::ForegroundPreview::~ForegroundPreview() {
    if (gates_ == nullptr) return;
    // Lowered before the wake-up, so that woken readers recheck against the new count.
    --gates_->foreground_;
    std::lock_guard lock(gates_->map_mutex_);
    for (auto& [device, gate] : gates_->gates_) {
        if (!gate) continue;
        // Taking the gate's lock first makes sure a waiter between its check and its wait sees it.
        { std::lock_guard g(gate->mutex); }
        gate->cv.notify_all();
    }
}

// Affects only devices without a gate yet, as known ones keep their cached tier.
void set_drive_probe(DriveGates::Probe probe) {
    std::lock_guard lock(g_probe_mutex);
    g_probe = std::move(probe);
}

DriveGates& drive_gates() {
    static DriveGates gates(
        [](dev_t device) {
            std::lock_guard lock(g_probe_mutex);
            return g_probe ? g_probe(device) : DriveTier::Unknown;
        },
        device_of("/"), DriveGates::Limits{});
    return gates;
}

DrivePermit acquire_drive_io_permit(const std::filesystem::path& path) { return drive_gates().acquire(path); }

}  // namespace qm::media
