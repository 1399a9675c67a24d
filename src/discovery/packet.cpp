/*
 * Maps Packet's fields to their JSON names for read_packet, and write_packet builds the outgoing
 * JSON text key by key.
 */
#include "discovery/packet.hpp"

namespace model {

template <>
struct JsonRecord<discovery::Packet> {
    static constexpr std::string_view name = "Packet";
    // Every field except presence is required. A datagram without "presence" keeps the struct's
    // default, Online.
    static constexpr JsonField<discovery::Packet> fields[] = {
        json_field<&discovery::Packet::app>("app", JsonNeed::Required),
        json_field<&discovery::Packet::version>("version", JsonNeed::Required),
        json_field<&discovery::Packet::kind>("kind", JsonNeed::Required),
        json_field<&discovery::Packet::device_id>("deviceId", JsonNeed::Required),
        json_field<&discovery::Packet::display_name>("displayName", JsonNeed::Required),
        json_field<&discovery::Packet::presence>("presence", JsonNeed::Optional),
        json_field<&discovery::Packet::port>("port", JsonNeed::Required),
    };
};

}  // namespace model

namespace discovery {

Result<Packet> read_packet(std::string_view datagram) { return model::read_json_text<Packet>(datagram); }

std::string write_packet(const Packet& packet) {
    // ordered_json keeps insertion order, so the keys go out in exactly this order. Presence is
    // written as its name, not its number.
    nlohmann::ordered_json fields;
    fields["app"] = packet.app;
    fields["version"] = packet.version;
    fields["kind"] = packet.kind;
    fields["deviceId"] = packet.device_id;
    fields["displayName"] = packet.display_name;
    fields["presence"] = model::presence_name(packet.presence);
    fields["port"] = packet.port;
    return model::to_json_text(fields);
}

}  // namespace discovery
