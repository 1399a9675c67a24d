/*
 * Thin POSIX wrappers for moving files over a connection: classifying and resolving paths, opening
 * a file to send and reading it in pieces, pushing written ranges to disk, and an OpenFolder whose
 * descriptor anchors every create, link and remove by name, so a path swapped after open cannot
 * redirect them. is_named_by checks whether a path still names that held folder. Every failure
 * becomes os_error_text of errno.
 */
#include "platform/transfer_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/socket.hpp"  // os_error_text

namespace platform {

namespace {

std::string last_error() { return os_error_text(errno); }

}  // namespace

Result<PathKind> path_kind(const std::filesystem::path& path) {
    struct stat info {};
    // lstat, so a symbolic link is reported as a link and never followed.
    if (::lstat(path.c_str(), &info) != 0) return fail(last_error());
    if (S_ISDIR(info.st_mode)) return PathKind::folder;
    if (S_ISLNK(info.st_mode)) return PathKind::link;
    return PathKind::other;
}

Result<FileToSend> open_file_to_send(const std::filesystem::path& path) {
    FileToSend file;
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; O_NOFOLLOW refuses a link as the
    // last component.
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.fd) return fail(last_error());
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return fail(last_error());
    file.regular = S_ISREG(info.st_mode);
    // A non-regular file is returned still non-blocking, with its size left unset.
    if (!file.regular) return file;
    int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_error());
    // The size is the one at open; later growth or shrinking is not seen here.
    file.size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

Result<std::size_t> read_some(const UniqueFd& fd, std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd.get(), out.data(), out.size());
        // Zero is the end of the file; EINTR is retried.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_error());
    }
}

Status rewind_file(const UniqueFd& fd) {
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(last_error());
    return {};
}

Status write_back(const UniqueFd& fd, std::uint64_t offset, std::uint64_t length) {
    constexpr unsigned WAIT_AND_WRITE = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    auto range = [&](std::uint64_t from, unsigned flags) {
        return ::sync_file_range(fd.get(), static_cast<off_t>(from), static_cast<off_t>(length), flags);
    };
    // Starts writing [offset, offset+length) and then waits for the previous range: with length 8
    // MiB and offset 16 MiB it waits on [8 MiB, 16 MiB). The first range (offset below length) is
    // only started.
    int done = range(offset, SYNC_FILE_RANGE_WRITE);
    if (done == 0 && offset >= length) done = range(offset - length, WAIT_AND_WRITE);
    if (done == 0) return {};
    // These errors mean sync_file_range cannot serve this descriptor, so the whole file is synced
    // instead.
    if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE) return fail(last_error());
    if (::fdatasync(fd.get()) != 0) return fail(last_error());
    return {};
}

Result<std::filesystem::path> canonical_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return fail(last_error());
    return std::filesystem::path(resolved);
}

Result<bool> is_folder(const std::filesystem::path& path) {
    struct stat info {};
    // Unlike path_kind, stat follows links.
    if (::stat(path.c_str(), &info) != 0) return fail(last_error());
    return S_ISDIR(info.st_mode);
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(last_error());
    // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(last_error());
    return OpenFolder(std::move(fd));
}

Result<bool> OpenFolder::is_named_by(const std::filesystem::path& path) const {
    struct stat named {}, held {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd_.get(), &held) != 0) return fail(last_error());
    return S_ISDIR(named.st_mode) && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Result<UniqueFd> OpenFolder::create_new(const std::string& name) const {
    // O_EXCL fails with EEXIST on any existing name, links included.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(last_error());
    return fd;
}

Result<bool> OpenFolder::link(const std::string& from, const std::string& to) const {
    if (::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) == 0) return true;
    // An existing target is left alone and reported as false, not as an error.
    if (errno == EEXIST) return false;
    return fail(last_error());
}

Status OpenFolder::remove(const std::string& name) const {
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return fail(last_error());
    return {};
}

Status OpenFolder::sync() const { return sync_file(fd_); }

}  // namespace platform
