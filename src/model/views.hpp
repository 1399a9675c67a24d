#pragma once
// The records through which the backend shows peers, messages and interfaces. They are
// only ever written: as text in declared key order (command results) or as JSON values
// whose keys come out in ascending byte order (inside the snapshot).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/json.hpp"
#include "model/records.hpp"

namespace model {

struct Peer {
    std::string device_id;
    std::string display_name;
    Presence presence = Presence::Online;
    std::string host;
    std::uint16_t port = 0;
    bool trusted = false;
    std::optional<double> latency_ms;
    std::uint64_t last_seen = 0;  // Unix seconds, 0 = never
    std::uint64_t unread = 0;
    // Never shown. Set only while the device is one that discovery entered and that has not
    // been paired since: when its latest accepted datagram arrived. Paired devices, and those
    // that forget_peer made unpaired, have none.
    std::optional<std::chrono::steady_clock::time_point> heard;

    bool operator==(const Peer&) const = default;
};

struct ChatMessage {
    std::string message_id;
    std::string peer_id;
    bool outgoing = false;
    std::string text;
    std::uint64_t timestamp = 0;
    std::string status;
    std::int64_t seq = 0;

    bool operator==(const ChatMessage&) const = default;
};

struct LocalInterface {
    std::string name;
    std::string address;
    std::string broadcast;
    std::string netmask;

    bool operator==(const LocalInterface&) const = default;
};

struct InterfaceStatus {
    std::string name;
    std::string address;
    bool enabled = false;
    bool listening = false;
    std::optional<std::string> error;

    bool operator==(const InterfaceStatus&) const = default;
};

nlohmann::ordered_json peer_fields(const Peer& peer);
nlohmann::json peer_to_value(const Peer& peer);
std::string peer_to_text(const Peer& peer);

nlohmann::ordered_json chat_message_fields(const ChatMessage& message);
std::string chat_messages_to_text(const std::vector<ChatMessage>& messages);

nlohmann::ordered_json local_interface_fields(const LocalInterface& local_interface);
std::string local_interfaces_to_text(const std::vector<LocalInterface>& interfaces);

nlohmann::ordered_json interface_status_fields(const InterfaceStatus& status);
nlohmann::json interface_status_to_value(const InterfaceStatus& status);

}  // namespace model
