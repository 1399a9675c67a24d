/*
 * Converts Presence between its enum value and its name, and builds the JSON text forms of
 * Settings and Identity. Reading goes through the generic read_json_text, which is driven by the
 * JsonRecord field tables. Settings are built once as an ordered object, so the text forms keep
 * declared key order, while settings_to_value re-sorts the keys.
 */
#include "model/records.hpp"

namespace model {

namespace {

// Position equals the enum value, so the order must match Presence: index 0 is Online, so it reads
// as "online".
constexpr std::string_view PRESENCE_NAMES[] = {"online", "away", "busy"};

// Exact, case-sensitive match by linear search, so "Online" is rejected. The error is reported
// against the node that is passed in.
Status presence_from_name(const JsonNode& node, std::string_view name, Presence& out) {
    for (std::size_t i = 0; i < std::size(PRESENCE_NAMES); ++i) {
        if (PRESENCE_NAMES[i] == name) {
            out = static_cast<Presence>(i);
            return {};
        }
    }
    return json_error(node, "unknown variant `" + std::string(name) + "`, expected one of `online`, `away`, `busy`");
}

}  // namespace

// Indexes the table by the enum's numeric value: Busy (2) gives "busy".
std::string_view presence_name(Presence presence) { return PRESENCE_NAMES[static_cast<std::size_t>(presence)]; }

void write_json(std::string& out, Presence presence) { write_json(out, presence_name(presence)); }

// Accepts "away" or {"away": null}. An object with zero or two keys is rejected before any name is
// examined.
Status read_json(const JsonNode& node, Presence& out) {
    std::string buffer;
    if (node.kind() == JsonNode::Kind::String) return presence_from_name(node, node.text(buffer), out);
    if (node.kind() != JsonNode::Kind::Object) return json_invalid_type(node, "enum Presence");
    JsonMembers members = node.members();
    if (members.size() != 1)
        return json_error(node, "invalid value: map, expected map with a single key");
    const JsonMember member = *members.begin();
    Presence presence{};
    // The name is checked before the value, so an unknown name is reported even when the value is
    // also wrong. The error points at the whole object, not at its key.
    TRY(presence_from_name(node, member.key.text(buffer), presence));
    if (member.value.kind() != JsonNode::Kind::Null) return json_invalid_type(member.value, "unit variant");
    // out is written only after both checks pass, so on any failure the caller's value is
    // unchanged.
    out = presence;
    return {};
}

// ordered_json keeps insertion order, so these lines fix the key order of settings.json and of
// both text forms.
nlohmann::ordered_json settings_fields(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["displayName"] = settings.display_name;
    object["presence"] = presence_name(settings.presence);
    object["address"] = settings.address;
    object["port"] = settings.port;
    object["disabledInterfaces"] = settings.disabled_interfaces;
    return object;
}

std::string settings_to_text(const Settings& settings) { return to_json_text(settings_fields(settings)); }

std::string settings_to_pretty_text(const Settings& settings) {
    return to_pretty_json_text(settings_fields(settings));
}

// Converting to nlohmann::json re-sorts the keys in ascending byte order, which gives the snapshot
// form.
nlohmann::json settings_to_value(const Settings& settings) { return nlohmann::json(settings_fields(settings)); }

Result<Settings> read_settings(std::string_view text) { return read_json_text<Settings>(text); }

// Keys are snake_case here, unlike the camelCase keys of Settings. They must match the
// JsonRecord<Identity> names for read_identity to read them back.
std::string identity_to_text(const Identity& identity) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["device_id"] = identity.device_id;
    object["certificate"] = identity.certificate;
    object["key"] = identity.key;
    return to_json_text(object);
}

Result<Identity> read_identity(std::string_view text) { return read_json_text<Identity>(text); }

}  // namespace model
