#pragma once
// The user settings and the device identity, with their JSON forms.

#include <cstdint>
#include <string>
#include <vector>

#include "model/json.hpp"

namespace model {

enum class Presence : std::uint8_t { Online = 0, Away = 1, Busy = 2 };

std::string_view presence_name(Presence presence);
// A name string, or an object whose one key is the name and whose value is null.
Status read_json(const JsonNode& node, Presence& out);
// Its name as a string.
void write_json(std::string& out, Presence presence);

inline constexpr std::string_view DEFAULT_DISPLAY_NAME = "このPC";
inline constexpr std::uint16_t DEFAULT_PORT = 24250;

struct Settings {
    std::string display_name{DEFAULT_DISPLAY_NAME};
    Presence presence = Presence::Online;
    std::string address;
    std::uint16_t port = DEFAULT_PORT;
    std::vector<std::string> disabled_interfaces;

    bool operator==(const Settings&) const = default;
};

template <>
struct JsonRecord<Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr JsonField<Settings> fields[] = {
        json_field<&Settings::display_name>("displayName", JsonNeed::Required),
        json_field<&Settings::presence>("presence", JsonNeed::Optional),
        json_field<&Settings::address>("address", JsonNeed::Optional),
        json_field<&Settings::port>("port", JsonNeed::Required),
        json_field<&Settings::disabled_interfaces>("disabledInterfaces", JsonNeed::Optional),
    };
};

// Declared order: the text forms and settings.json.
nlohmann::ordered_json settings_fields(const Settings& settings);
std::string settings_to_text(const Settings& settings);
std::string settings_to_pretty_text(const Settings& settings);
// Keys in ascending byte order (the snapshot).
nlohmann::json settings_to_value(const Settings& settings);
// settings.json: an object by key or an array by position.
Result<Settings> read_settings(std::string_view text);

struct Identity {
    std::string device_id;
    Bytes certificate;
    Bytes key;  // PKCS#8 DER

    bool operator==(const Identity&) const = default;
};

template <>
struct JsonRecord<Identity> {
    static constexpr std::string_view name = "Identity";
    static constexpr JsonField<Identity> fields[] = {
        json_field<&Identity::device_id>("device_id", JsonNeed::Required),
        json_field<&Identity::certificate>("certificate", JsonNeed::Required),
        json_field<&Identity::key>("key", JsonNeed::Required),
    };
};

// identity.json: compact, keys device_id, certificate, key.
std::string identity_to_text(const Identity& identity);
Result<Identity> read_identity(std::string_view text);

}  // namespace model
