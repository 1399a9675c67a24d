/*
 * Turns peer, message and interface records into nlohmann JSON. Each *_fields function builds an
 * ordered_json object whose keys keep the order they were assigned in. The *_to_text functions
 * serialize these objects, or arrays of them, through to_json_text. The *_to_value functions
 * return plain json, which stores its keys sorted. peer_object is a template so that a peer is
 * built straight into either kind without a conversion step.
 */
#include "model/views.hpp"

namespace model {

namespace {

// Fields is any callable that maps one record to an ordered_json object; the array keeps the
// records' order, and an empty vector yields an empty array.
template <class T, class Fields>
std::string list_to_text(const std::vector<T>& records, Fields fields) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const T& record : records) array.push_back(fields(record));
    return to_json_text(array);
}

// Built directly in the wanted object kind: the snapshot writes a thousand of them per call.
template <class Object>
Object peer_object(const Peer& peer) {
    Object object = Object::object();
    object["deviceId"] = peer.device_id;
    object["displayName"] = peer.display_name;
    object["presence"] = presence_name(peer.presence);
    object["host"] = peer.host;
    object["port"] = peer.port;
    object["trusted"] = peer.trusted;
    object["latencyMs"] = json_float(peer.latency_ms);
    object["lastSeen"] = peer.last_seen;
    // Peer::heard is left out, so it never reaches any output.
    object["unread"] = peer.unread;
    return object;
}

}  // namespace

// Keys stay in the assigned order, deviceId first and unread last.
nlohmann::ordered_json peer_fields(const Peer& peer) { return peer_object<nlohmann::ordered_json>(peer); }

// The same keys, but plain json sorts them, so displayName precedes deviceId? No: deviceId sorts
// before displayName, and unread comes last.
nlohmann::json peer_to_value(const Peer& peer) { return peer_object<nlohmann::json>(peer); }

std::string peer_to_text(const Peer& peer) { return to_json_text(peer_fields(peer)); }

nlohmann::ordered_json chat_message_fields(const ChatMessage& message) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["messageId"] = message.message_id;
    object["peerId"] = message.peer_id;
    object["outgoing"] = message.outgoing;
    object["text"] = message.text;
    object["timestamp"] = message.timestamp;
    object["status"] = message.status;
    object["seq"] = message.seq;
    return object;
}

std::string chat_messages_to_text(const std::vector<ChatMessage>& messages) {
    // The function itself is passed as the Fields callable; each message becomes one array
    // element.
    return list_to_text(messages, chat_message_fields);
}

nlohmann::ordered_json local_interface_fields(const LocalInterface& local_interface) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["name"] = local_interface.name;
    object["address"] = local_interface.address;
    object["broadcast"] = local_interface.broadcast;
    object["netmask"] = local_interface.netmask;
    return object;
}

std::string local_interfaces_to_text(const std::vector<LocalInterface>& interfaces) {
    return list_to_text(interfaces, local_interface_fields);
}

nlohmann::ordered_json interface_status_fields(const InterfaceStatus& status) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["name"] = status.name;
    object["address"] = status.address;
    object["enabled"] = status.enabled;
    object["listening"] = status.listening;
    // A missing error becomes JSON null rather than an absent key, so every status object carries
    // the same five keys.
    object["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
    return object;
}

nlohmann::json interface_status_to_value(const InterfaceStatus& status) {
    // Converting the ordered object to plain json re-sorts its keys into address, enabled, error,
    // listening, name.
    return nlohmann::json(interface_status_fields(status));
}

}  // namespace model
