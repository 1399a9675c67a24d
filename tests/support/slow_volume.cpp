/*
 * Builds a small ext4 volume whose writes from this process are rate-limited. The constructor
 * checks the machine, makes and loop-mounts the image, confirms the folder is the new ext4 mount
 * and records the loop device's major:minor. throttle then writes that number into a new block-I/O
 * control group and moves this process into it. skip_ stays empty only when every step succeeded;
 * the first failing step sets it and stops, and the destructor undoes only the steps the flags and
 * group_ show were done.
 */
#include "support/slow_volume.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace test_support {

namespace {

const std::filesystem::path BLKIO_ROOT = "/sys/fs/cgroup/blkio";

// Writes one line to a control file; whether the kernel took it.
bool write_control(const std::filesystem::path& file, const std::string& line) {
    // The flush makes the write reach the kernel here, so a refused line shows as a failed stream
    // before returning, not when the stream closes.
    std::ofstream out(file);
    out << line << '\n';
    out.flush();
    return static_cast<bool>(out);
}

// This process's group in the block-I/O hierarchy ("7:blkio:/a/b" in /proc/self/cgroup).
std::filesystem::path blkio_group() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        // Lines read "id:controllers:path", and only a controller field of exactly blkio matches.
        // relative_path drops the leading slash because joining an absolute path would replace
        // BLKIO_ROOT: "/a/b" gives /sys/fs/cgroup/blkio/a/b, and "/" gives BLKIO_ROOT itself.
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        if (line.substr(first + 1, second - first - 1) == "blkio")
            return BLKIO_ROOT / std::filesystem::path(line.substr(second + 1)).relative_path();
    }
    return {};
}

// What this machine lacks for the volume, or empty.
std::string missing_here() {
    if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "a loop device needs root and /dev/loop-control";
    if (::access((BLKIO_ROOT / "blkio.throttle.write_bps_device").c_str(), W_OK) != 0)
        return "no block-I/O write throttle (cgroup v1 blkio) here";
    if (std::system("command -v mkfs.ext4 >/dev/null") != 0)
        return "mkfs.ext4 missing (scripts/install-deps.sh installs it)";
    return {};
}

}  // namespace

SlowVolume::SlowVolume(const std::filesystem::path& image, const std::filesystem::path& folder, std::uint64_t size,
                       std::uint64_t bytes_per_second)
    : folder_(folder) {
    constexpr long EXT4_MAGIC = 0xEF53;
    skip_ = missing_here();
    if (!skip_.empty()) return;
    std::filesystem::create_directories(folder_);
    // lazy_itable_init=0 and lazy_journal_init=0 make mkfs write the inode tables and journal now,
    // so no later background initialisation adds writes to the volume.
    std::string make = "truncate -s " + std::to_string(size) + " " + image.string() +
                       " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + image.string();
    std::string mount = "mount -t ext4 -o loop " + image.string() + " " + folder_.string();
    mounted_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
    struct statfs info {};
    struct stat held {};
    // f_type tells the new ext4 mount apart from a plain folder left by a failed mount, and st_dev
    // of the mounted root is the loop device's number. mounted_ stays true on this path, so the
    // destructor still unmounts.
    if (!mounted_ || ::statfs(folder_.c_str(), &info) != 0 || info.f_type != EXT4_MAGIC ||
        ::stat(folder_.c_str(), &held) != 0) {
        skip_ = "the ext4 image could not be mounted on a loop device";
        return;
    }
    device_ = std::to_string(major(held.st_dev)) + ":" + std::to_string(minor(held.st_dev));
    skip_ = throttle(bytes_per_second);
}

std::string SlowVolume::throttle(std::uint64_t bytes_per_second) {
    origin_ = blkio_group();
    if (origin_.empty()) return "this process is in no block-I/O control group";
    // The pid in the name keeps concurrent test processes apart. create_directory also fails when
    // the name exists, and group_ is set only after creation, so the destructor removes only a
    // group made here.
    auto group = origin_ / ("tlm-test-" + std::to_string(::getpid()));
    std::error_code error;
    if (!std::filesystem::create_directory(group, error)) return "cannot make a block-I/O control group";
    group_ = group;
    if (!write_control(group_ / "blkio.throttle.write_bps_device", device_ + " " + std::to_string(bytes_per_second)))
        return "the block-I/O throttle refused the loop device";
    moved_ = write_control(group_ / "cgroup.procs", std::to_string(::getpid()));
    if (!moved_) return "cannot move into the block-I/O control group";
    return {};
}

// The process moves back first because a control group holding a process cannot be removed.
// MNT_DETACH unmounts even while files on the volume are still open.
SlowVolume::~SlowVolume() {
    if (moved_) write_control(origin_ / "cgroup.procs", std::to_string(::getpid()));
    if (!group_.empty()) {
        write_control(group_ / "blkio.throttle.write_bps_device", device_ + " 0");
        ::rmdir(group_.c_str());
    }
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace test_support
