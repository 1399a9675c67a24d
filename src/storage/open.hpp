#pragma once
// Start-up: the instance lock, the identity, the settings, the database with its repairs,
// and the stored peers and transfers, assembled into the one Runtime.

#include <filesystem>
#include <memory>

#include "model/result.hpp"
#include "model/runtime.hpp"

namespace storage {

inline constexpr const char LOCK_FILE_NAME[] = "app.lock";
inline constexpr const char IDENTITY_FILE_NAME[] = "identity.json";
inline constexpr const char DATABASE_FILE_NAME[] = "messenger.sqlite3";

// Called once, before the Runtime is shared. Fails with one text: an operating-system,
// JSON-reader, database or certificate-generator error, or "すでにアプリが起動しています"
// when another instance holds the lock.
Result<std::shared_ptr<model::Runtime>> open(const std::filesystem::path& config_dir,
                                             const std::filesystem::path& data_dir);

}  // namespace storage
