// drive_io: the per-drive I/O gate. Whole-file readers (thumbnail jobs, background previews)
// take a permit for the file they read; each drive (keyed by the device id of the file's file
// system) admits as many at once as its kind allows: NVMe 12, SSD 6, HDD / removable / unknown 3,
// and the drive of the root file system is never gated. While a foreground preview runs, a
// background reader takes a free slot only after 3 s; nobody waits longer than 45 s (the reader
// then proceeds anyway). A permit gives its slot back when dropped. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace qm::media {

enum class DriveTier { Nvme, Ssd, Hdd, Removable, Unknown, SystemDrive };
std::string_view drive_tier_name(DriveTier tier);
unsigned drive_tier_permits(DriveTier tier);  // 0 for SystemDrive (no gate)

struct DriveGate {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned active = 0;
    unsigned permits = 0;
};

class DrivePermit {
public:
    DrivePermit() = default;
    explicit DrivePermit(std::shared_ptr<DriveGate> gate) : gate_(std::move(gate)) {}
    DrivePermit(DrivePermit&&) noexcept = default;
    DrivePermit& operator=(DrivePermit&& other) noexcept;
    ~DrivePermit() { release(); }
    bool gated() const { return gate_ != nullptr; }
    void release();

private:
    std::shared_ptr<DriveGate> gate_;
};

class DriveGates {
public:
    using Probe = std::function<DriveTier(dev_t device)>;
    struct Limits {
        std::chrono::milliseconds foreground_grace = std::chrono::seconds(3);
        std::chrono::milliseconds give_up = std::chrono::seconds(45);
    };
    // `system_device`: the device that is never gated (the root file system's).
    DriveGates(Probe probe, std::optional<dev_t> system_device, Limits limits);

    // May block up to the give-up limit. A path that cannot be stat-ed (nor its folder) is ungated.
    DrivePermit acquire(const std::filesystem::path& path);

    class ForegroundPreview {
    public:
        explicit ForegroundPreview(DriveGates* gates) : gates_(gates) {}
        ForegroundPreview(ForegroundPreview&& o) noexcept : gates_(o.gates_) { o.gates_ = nullptr; }
        ForegroundPreview& operator=(ForegroundPreview&&) = delete;
        ~ForegroundPreview();

    private:
        DriveGates* gates_;
    };
    ForegroundPreview begin_foreground_preview();

private:
    std::shared_ptr<DriveGate> gate_for(dev_t device);

    Probe probe_;
    std::optional<dev_t> system_device_;
    Limits limits_;
    std::mutex map_mutex_;
    std::map<dev_t, std::shared_ptr<DriveGate>> gates_;  // null: ungated
    std::atomic<int> foreground_{0};
};

// The process-wide gates; the disk kind comes from `set_drive_probe` (Unknown until set).
void set_drive_probe(DriveGates::Probe probe);
DriveGates& drive_gates();
DrivePermit acquire_drive_io_permit(const std::filesystem::path& path);

}  // namespace qm::media
