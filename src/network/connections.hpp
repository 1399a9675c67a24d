#pragma once
// The server side behind each listening socket: the accept loop, one thread
// per connection, the handshakes, and the dispatch of the one request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/result.hpp"
#include "network/state.hpp"
#include "platform/socket.hpp"
#include "platform/tls.hpp"

namespace model {
struct Runtime;
}

namespace network {

inline constexpr std::size_t MAX_WORKERS = 32;  // inbound connections and probes together
// Probes together hold at most this many of the slots, the rest is left to inbound
// connections; probes of devices that are not paired hold at most MAX_UNPAIRED_PROBE_WORKERS
// of them, the rest is left to the paired peers.
inline constexpr std::size_t MAX_PROBE_WORKERS = MAX_WORKERS / 2;
inline constexpr std::size_t MAX_UNPAIRED_PROBE_WORKERS = MAX_PROBE_WORKERS / 2;
// Accepted connections from one remote address that have not yet delivered their request
// (identification line, hellos, TLS handshake, envelope); a further one is closed at once.
inline constexpr std::size_t MAX_OPENING_PER_ADDRESS = 8;
// The pause after an accept that failed (descriptors or memory ran out): the listener stays
// readable meanwhile, so waiting for it would not pause at all.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{30};
inline constexpr std::size_t MAX_CHAT_TEXT_SIZE = 65'536;

// Inbound connections and probes share Runtime.workers: a slot is taken only when the
// increment returns a value below MAX_WORKERS. When none is free, an accepted connection or
// the probe of a paired peer takes the slot of a connection that has not delivered its
// request yet: of those, the one accepted first from the address that holds the most of them.
// That connection is shut down at once and its thread, which ends at its next read or write,
// leaves the slot to its successor. At most MAX_WORKERS such threads are ending at once;
// beyond that nothing is displaced.
//
// A probe slot, taken for a device paired or not, is released with the same flag.
bool take_probe_slot(model::Runtime& runtime, bool paired);
void release_probe_slot(model::Runtime& runtime, bool paired);

// Starts the accept loop of one non-blocking listener: a thread that sleeps until a
// connection is pending, a connection's request falls due or the loop is stopped. It shuts
// down its connections whose request has not been read within CONNECTION_TIMEOUT of the
// accept, and closes the listener when it ends. stop_socket_loop ends it; connections it
// has handed over run on.
Result<SocketLoop> start_accept_loop(std::string address, platform::Socket listener,
                                     std::shared_ptr<model::Runtime> runtime);

// Serves one accepted connection, stored in Runtime.connections under key:
// identification line, identity or handshake, one envelope, one reply. Owns and
// closes the socket.
Status handle_connection(model::Runtime& runtime, platform::Socket socket, const std::string& key);

// `data` is the envelope's data value (null when it has none).
Result<nlohmann::json> dispatch_request(const model::JsonNode& data, model::Runtime& runtime,
                                        const std::string& sender_id, platform::TlsStream& stream);

// Also used by send_message before a message is stored.
Status validate_chat(const std::string& message_id, const std::string& text);

}  // namespace network
