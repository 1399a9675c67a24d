#pragma once
// The discovery datagram: one JSON object (or the array of its seven values).

#include <cstdint>
#include <string>
#include <string_view>

#include "model/views.hpp"
#include "model/result.hpp"

namespace discovery {

inline constexpr std::string_view PACKET_APP = "tamsu-lan-messenger";

struct Packet {
    std::string app;
    std::uint8_t version = 1;
    std::string kind;  // "discover" or "announce"
    std::string device_id;
    std::string display_name;
    model::Presence presence = model::Presence::Online;
    std::uint16_t port = 0;
};

// Reads a received datagram. Only the record's shape is checked here; what makes a
// readable packet acceptable is the receiver's business.
Result<Packet> read_packet(std::string_view datagram);

// The compact JSON that is sent.
std::string write_packet(const Packet& packet);

}  // namespace discovery
