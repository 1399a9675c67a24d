#pragma once
// Test volumes mounted in a mount namespace of the test's own, so that nothing it mounts is
// seen outside the test process.

#include <filesystem>
#include <string>

namespace test_support {

// Moves the calling thread (and every thread and process it starts later) into a mount
// namespace of its own whose mounts never propagate back. Empty, or why that is impossible.
std::string own_mount_namespace();

// A FAT file system (no hard links, no modes per file) of 8 MiB, mounted with FUSE at
// `folder` in the calling thread's mount namespace (see own_mount_namespace) and unmounted
// again when the object ends. The image lies at `image`.
class FatMount {
public:
    FatMount(const std::filesystem::path& image, const std::filesystem::path& folder);
    ~FatMount();
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;

    // Empty once mounted, else why it could not be.
    const std::string& skip_reason() const { return skip_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string skip_;
};

}  // namespace test_support
