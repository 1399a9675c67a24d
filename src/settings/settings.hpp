#pragma once
// The four settings setters and the atomic replacement of settings.json. Every setter
// validates, then holds Runtime.settings across the file write and replaces the value in
// memory only after the write succeeded.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/records.hpp"
#include "model/result.hpp"
#include "model/runtime.hpp"

namespace settings {

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 256;

Status set_presence(model::Runtime& runtime, model::Presence presence);

// The name must be one of the local interfaces, listed before any lock is taken.
// Emits nothing: the command's start_service announces the change.
Status set_interface_enabled(model::Runtime& runtime, std::string_view name, bool enabled);

// Only the port of the given record is used.
Status save(model::Runtime& runtime, const model::Settings& given);

// Returns a copy of the new settings.
Result<model::Settings> set_display_name(model::Runtime& runtime, std::string_view name);

// Writes settings.json through a temporary ".settings-<uuid>.tmp" in the configuration
// folder, flushed and then renamed over the old file. Called with Runtime.settings held.
Status write_file(const model::Runtime& runtime, const model::Settings& settings);

// The name without the Unicode White_Space characters at both ends.
std::string trim_display_name(std::string_view name);

// Decoders of the command arguments (already parsed values).
Result<model::Presence> read_presence_argument(const nlohmann::json& value);
Result<model::Settings> read_settings_argument(const nlohmann::json& value);

}  // namespace settings
