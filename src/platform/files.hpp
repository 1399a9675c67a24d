#pragma once
// File and folder calls. Every descriptor is opened close-on-exec: helper processes
// started by the web view must never inherit one (an inherited app.lock would keep the
// instance lock alive after this process ends).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "platform/fd.hpp"

namespace platform {

// True when the file system can give the metadata of `path` (following links).
bool metadata_readable(const std::filesystem::path& path);

// The whole content of a regular file.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` as a new file (fails when any file of that name exists, a link
// included) with exactly `mode`, whatever the umask, open for writing. On a file system
// without modes of its own per file (FAT, exFAT) the file has the mount's mode.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, unsigned mode);

// Writes all of `bytes`, continuing partial writes.
Status write_all(const UniqueFd& fd, std::string_view bytes);

// Flushes the file's content to disk.
Status sync_file(const UniqueFd& fd);

// Creates `path` as create_new_file does, writes all of `bytes`, flushes them to disk and
// closes the file. A failure after the create removes the file again.
Status write_new_file(const std::filesystem::path& path, unsigned mode, std::string_view bytes);

// Flushes a folder's entries (after a rename or link that must last).
Status sync_folder(const std::filesystem::path& folder);

// Closes the descriptor and reports the close's own failure.
Status close_file(UniqueFd& fd);

// Replaces `to` by `from` in one step (same folder).
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file `from` the second name `to`; fails when `to` exists. Answers false, and
// links nothing, on a file system without hard links (FAT, exFAT, some FUSE mounts).
Result<bool> link_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file name; the outcome is the caller's to ignore.
Status remove_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents; every folder created here gets mode 0700
// (or the mount's mode, like the files of create_new_file).
Status create_private_folders(const std::filesystem::path& folder);

// The exclusive instance lock: an open lock file whose whole-file lock is held until the
// object is destroyed. flock locks belong to the open file, so no other close in the
// process can drop them (unlike fcntl record locks).
class LockFile {
public:
    LockFile() = default;
    // Opens (creating when absent, never truncating) the lock file for reading and writing.
    static Result<LockFile> open(const std::filesystem::path& path);
    // Takes the exclusive lock without waiting.
    Status try_lock();

private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Fills `out` from the system random source (getrandom).
void random_bytes(std::span<std::uint8_t> out);

// The per-user folders of an application: $XDG_CONFIG_HOME/<id> and $XDG_DATA_HOME/<id>,
// with ~/.config and ~/.local/share when the variables are unset or not absolute.
struct UserFolders {
    std::filesystem::path config;
    std::filesystem::path data;
};
Result<UserFolders> user_folders(std::string_view application_id);

}  // namespace platform
