#pragma once
// File calls of the file transfer: files opened for sending, save folders resolved and
// checked, and received files created, linked and removed relative to one open folder, so
// that a folder swapped for a link after it was opened never redirects a byte.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "model/result.hpp"
#include "platform/fd.hpp"

namespace platform {

// What a path names, its last component not followed (lstat).
enum class PathKind { folder, link, other };
Result<PathKind> path_kind(const std::filesystem::path& path);

// A file opened for reading without following a link in its last component and without
// blocking on a FIFO; `regular` tells whether it is a regular file, `size` its size then.
struct FileToSend {
    UniqueFd fd;
    bool regular = false;
    std::uint64_t size = 0;
};
Result<FileToSend> open_file_to_send(const std::filesystem::path& path);

// Up to out.size() bytes; 0 at the end of the file.
Result<std::size_t> read_some(const UniqueFd& fd, std::span<std::uint8_t> out);
Status rewind_file(const UniqueFd& fd);

// Starts writing the `length` bytes of the file from `offset` to disk and waits until the
// `length` bytes before them are on disk. Where the file system refuses ranged writeback,
// flushes the whole content instead (fdatasync).
Status write_back(const UniqueFd& fd, std::uint64_t offset, std::uint64_t length);

// The canonical absolute form of a path (realpath), every link resolved.
Result<std::filesystem::path> canonical_path(const std::string& path);
// Whether the path (links followed) is a folder.
Result<bool> is_folder(const std::filesystem::path& path);
// Bytes available to this user on the volume that holds the path.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// A folder opened once, by which files inside it are made, linked and removed.
class OpenFolder {
public:
    // Fails when the path is not a folder or its last component is a link.
    static Result<OpenFolder> open(const std::filesystem::path& path);

    // Whether `path`, its last component not followed, still names this very folder.
    Result<bool> is_named_by(const std::filesystem::path& path) const;
    // A new file (an existing name fails) open for writing; mode 0666 less the umask.
    Result<UniqueFd> create_new(const std::string& name) const;
    // A second name `to` for the file `from`: true when made, false when `to` exists.
    Result<bool> link(const std::string& from, const std::string& to) const;
    Status remove(const std::string& name) const;
    // Flushes the folder's entries to disk.
    Status sync() const;

private:
    explicit OpenFolder(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
