/*
 * Implements the file and folder calls with raw POSIX system calls, turning errno into Result
 * errors through os_error_text. Files are created with O_EXCL and O_NOFOLLOW and then given their
 * exact mode. write_new_file chains create, write, fsync and close, and unlinks the half-made file
 * on any failure. Interrupted reads, writes and getrandom calls are retried, and errno is used to
 * tell file systems that lack modes or hard links apart from real errors. user_folders looks up
 * the home folder lazily, only when an XDG variable is missing or relative.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/socket.hpp"  // os_error_text

namespace platform {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::string last_error() { return os_error_text(errno); }

// The errors of a file system that lacks a feature altogether, hard links or modes of its
// own per file: FAT and exFAT (EPERM), FUSE mounts that leave the call out (ENOSYS).
bool missing_in_file_system(int error) {
    // EOPNOTSUPP and EXDEV are treated the same way, so for them link_file answers false and
    // set_own_mode succeeds.
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
}

// Gives a file or folder made here exactly `mode`, whatever the umask. Where the file system
// keeps no modes, every file has the mount's mode and there is nothing to set.
Status set_own_mode(int result) {
    // `result` is the return value of chmod or fchmod, so errno still holds that call's error; a
    // result of 0 always passes.
    if (result != 0 && !missing_in_file_system(errno)) return fail(last_error());
    return {};
}

}  // namespace

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    // Any stat failure, whether a missing file or denied access, gives false.
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_error());
    std::string content;
    char buffer[16384];
    for (;;) {
        // Reads 16 KiB at a time until read returns 0. An interrupted read is retried, and any
        // other error discards what was read so far.
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode) {
    // O_EXCL together with O_NOFOLLOW makes the open fail when any entry of that name exists, a
    // dangling link included. The `mode` given here is still reduced by the umask.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(last_error());
    // The umask may have taken bits away; the file is new and ours, so set them exactly.
    if (auto set = set_own_mode(::fchmod(fd.get(), mode)); !set) {
        // The descriptor is closed before the name is removed. The unlink's own outcome is ignored
        // because the mode error is the one reported.
        fd.reset();
        ::unlink(path.c_str());
        return fail(set.error());
    }
    return fd;
}

Status write_all(const UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        // A short write leaves the remainder in `bytes` for the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status sync_file(const UniqueFd& fd) {
    if (::fsync(fd.get()) != 0) return fail(last_error());
    return {};
}

Status write_new_file(const std::filesystem::path& path, unsigned mode, std::string_view bytes) {
    auto file = TRY(create_new_file(path, mode));
    // Each step runs only while the earlier ones succeeded, so `written` ends up holding the first
    // failure.
    Status written = write_all(file, bytes);
    if (written) written = sync_file(file);
    if (written) written = close_file(file);
    if (!written) {
        // Closes the file before its name is removed.
        file.reset();
        ::unlink(path.c_str());
    }
    return written;
}

Status sync_folder(const std::filesystem::path& folder) {
    // Opening a folder read-only is enough for fsync to flush its entries.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(last_error());
    return sync_file(fd);
}

Status close_file(UniqueFd& fd) {
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_error());
    return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
    return {};
}

Result<bool> link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // With flags 0, linkat does not follow `from` when it is a symbolic link, and it fails with
    // EEXIST when `to` exists.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return true;
    if (missing_in_file_system(errno)) return false;
    return fail(last_error());
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_error());
    return {};
}

Status create_private_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Walks upward until an existing path is found, collecting the missing ones. For example, for
    // a/b/c with only a present, missing becomes a/b/c and then a/b. The walk also stops at an
    // empty parent or at the root, whose parent is itself.
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) == 0) {
            // An existing non-folder on the way fails with the ENOTDIR text.
            if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
            break;
        }
        if (errno != ENOENT) return fail(last_error());
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Folders are created from the outermost inward, because mkdir needs the parent to exist.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made by someone else meanwhile
            return fail(last_error());
        }
        // Only folders created here have their mode forced; existing ones keep their own.
        TRY(set_own_mode(::chmod(it->c_str(), 0700)));
    }
    return {};
}

Result<LockFile> LockFile::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(last_error());
    return LockFile(std::move(fd));
}

Status LockFile::try_lock() {
    // With LOCK_NB, a lock held through another open file fails at once instead of waiting.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return fail(last_error());
    return {};
}

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked for, so the loop continues from `done` until
        // the span is full.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no random source: nothing safe can be made without one
        }
        done += static_cast<std::size_t>(n);
    }
}

Result<UserFolders> user_folders(std::string_view application_id) {
    std::filesystem::path home;
    // Resolved at most once, and only when a variable below needs the fallback. HOME is used when
    // it is absolute; otherwise the password entry of the real user id is used.
    auto home_folder = [&]() -> Result<std::filesystem::path> {
        if (!home.empty()) return home;
        if (const char* value = std::getenv("HOME"); value && value[0] == '/') return home = value;
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // A missing entry that came with no error code is reported as ENOENT.
        if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
            return fail(os_error_text(error != 0 ? error : ENOENT));
        return home = entry.pw_dir;
    };
    auto base = [&](const char* variable, const char* fallback) -> Result<std::filesystem::path> {
        // A variable counts only when it begins with '/'. For example, XDG_CONFIG_HOME=rel falls
        // back to the home folder plus .config.
        if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
        return TRY(home_folder()) / fallback;
    };
    UserFolders folders;
    folders.config = TRY(base("XDG_CONFIG_HOME", ".config")) / application_id;
    folders.data = TRY(base("XDG_DATA_HOME", ".local/share")) / application_id;
    return folders;
}

}  // namespace platform
