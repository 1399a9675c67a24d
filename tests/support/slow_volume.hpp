#pragma once
// A slow disk: an ext4 volume on a loop device whose writes the block-I/O throttle holds to
// a rate, mounted in the test's own mount namespace (see own_mount_namespace).

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

// Makes the image at `image` (`size` bytes), mounts it at `folder` and moves this process
// into a block-I/O control group of its own that holds writes to the volume to
// `bytes_per_second`. The throttle holds for the writes this process sends to the device
// itself (a flush, a ranged writeback), not for the kernel's own background writeback.
// The object's end moves the process back, lifts the throttle, removes the group and
// unmounts; the loop device detaches with the unmount (and with the mount namespace, should
// the process end first).
class SlowVolume {
public:
    SlowVolume(const std::filesystem::path& image, const std::filesystem::path& folder, std::uint64_t size,
               std::uint64_t bytes_per_second);
    ~SlowVolume();
    SlowVolume(const SlowVolume&) = delete;
    SlowVolume& operator=(const SlowVolume&) = delete;

    // Empty once mounted and throttled, else why it could not be.
    const std::string& skip_reason() const { return skip_; }

private:
    std::string throttle(std::uint64_t bytes_per_second);

    std::filesystem::path folder_;
    std::filesystem::path group_;   // the control group made here; empty when none
    std::filesystem::path origin_;  // the group this process came from
    std::string device_;            // "major:minor" of the loop device
    bool mounted_ = false;
    bool moved_ = false;
    std::string skip_;
};

}  // namespace test_support
