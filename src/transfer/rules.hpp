#pragma once
// The rules that both directions of a file transfer share: the limits with their refusal
// texts, the file-name rule, the check of a file list, the entry constructor and the cancel
// test.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "model/transfer.hpp"

namespace transfer {

inline constexpr std::size_t MAX_OFFER_FILES = 100;
inline constexpr std::uint64_t MAX_FILE_SIZE = 1ull << 40;  // 1 TiB, inclusive
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
inline constexpr std::size_t MAX_ACTIVE_SENDS = 2;
inline constexpr std::size_t MAX_ACTIVE_RECEIVES = 2;
inline constexpr std::size_t MAX_ACTIVE_PER_PEER = 10;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};
inline constexpr std::size_t TRANSFER_CHUNK_SIZE = 65'536;
inline constexpr std::chrono::seconds TRANSFER_STATUS_POLL_INTERVAL{1};
inline constexpr std::chrono::seconds TRANSFER_SOCKET_TIMEOUT{30};
inline constexpr unsigned MAX_NAME_SUFFIX = 9999;
using model::MAX_TRANSFER_HISTORY;
using model::OFFER_LIFETIME;
using model::TOKEN_LIFETIME;

inline constexpr const char* FILE_COUNT_TEXT = "ファイルは1〜100件で指定してください";
inline constexpr const char* FILE_SIZE_TEXT = "ファイルサイズは1TiB以内にしてください";
inline constexpr const char* UNSAFE_NAME_TEXT = "安全に保存できないファイル名です";
inline constexpr const char* BAD_FILE_SPEC_TEXT = "不正なファイル情報";
inline constexpr const char* CANCELED_TEXT = "中止しました";
inline constexpr const char* BUSY_TEXT = "busy: 転送履歴が上限です。完了済みを整理してください";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Success, or UNSAFE_NAME_TEXT for a name that no device could save safely.
Status check_safe_file_name(std::string_view name);

// The check of every offered, sent or received file list; the sum of the sizes.
Result<std::uint64_t> validate_file_specs(const std::vector<model::FileSpec>& files);

// A new entry in "offered" with a clear cancel flag and a deadline OFFER_LIFETIME ahead;
// the caller inserts it under the transfers lock.
Result<model::TransferEntry> new_transfer_entry(std::string peer_id, std::vector<model::FileSpec> files,
                                                bool outgoing, std::string transfer_id);

// One read of the flag: CANCELED_TEXT once it is set.
Status check_canceled(const std::atomic<bool>& cancel);

// Lower-case hexadecimal SHA-256 of everything given to `digest`.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// The n-th name tried for a received file: the name itself for 0, else "stem (n).ext".
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace transfer
