/*
 * Gives tests a mount namespace of their own and a small FAT volume mounted with FUSE inside it.
 * When the host lacks root, /dev/fuse or the tools, it records a reason to skip instead of
 * failing.
 */
#include "support/fat_mount.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

std::string own_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Without marking every mount private recursively, mounts made later would still propagate to
    // the parent namespace despite unshare.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return {};
}

FatMount::FatMount(const std::filesystem::path& image, const std::filesystem::path& folder) : folder_(folder) {
    constexpr long FUSE_MAGIC = 0x65735546;
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        skip_ = "mounting needs root and /dev/fuse";
        return;
    }
    if (std::system("command -v mkfs.vfat fusefat >/dev/null") != 0) {
        skip_ = "mkfs.vfat or fusefat missing (scripts/install-deps.sh installs them)";
        return;
    }
    std::filesystem::create_directories(folder_);
    std::string make = "truncate -s 8M " + image.string() + " && mkfs.vfat " + image.string() + " >/dev/null";
    std::string mount = "fusefat -o rw+ " + image.string() + " " + folder_.string() + " >/dev/null";
    mounted_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
    struct statfs info {};
    // Checks the folder's file system type, so a directory left unmounted, where files would land
    // on the host's disk, is reported rather than used.
    if (!mounted_ || ::statfs(folder_.c_str(), &info) != 0 || info.f_type != FUSE_MAGIC)
        skip_ = "the FAT image could not be mounted";
}

FatMount::~FatMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);  // the file system's process ends with it
}

}  // namespace test_support
