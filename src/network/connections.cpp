#include "network/connections.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "identity/public_identity.hpp"
#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/pairing_server.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "settings/settings.hpp"
#include "identity/uuid_text.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"
#include "storage/messages.hpp"
#include "transfer/receiving.hpp"

namespace network {

namespace {

constexpr const char* UNSUPPORTED_REQUEST_TEXT = "unsupported_request";

using SteadyClock = std::chrono::steady_clock;

// The counter's increment decides: a slot is taken when the value before it was below limit.
bool take_counted(std::atomic<std::size_t>& counter, std::size_t limit) {
    if (counter.fetch_add(1) >= limit) {
        counter.fetch_sub(1);
        return false;
    }
    return true;
}

bool take_worker_slot(model::Runtime& runtime) { return take_counted(runtime.workers, MAX_WORKERS); }

void release_worker_slot(model::Runtime& runtime) { runtime.workers.fetch_sub(1); }

// Passes the worker slot of a connection that has not delivered its request yet to the
// caller's work: of those, the one accepted first from the address that holds the most of
// them. The connection is shut down; its thread ends at its next read or write, removes its
// entry and releases nothing. Nothing is displaced while MAX_WORKERS displaced threads are
// still ending, or when no connection waits for its request.
bool displace_opening(Connections& connections) {
    std::map<std::string_view, std::size_t> opening;
    std::size_t ending = 0;
    for (const auto& [key, entry] : connections) {
        if (entry.displaced) ++ending;
        else if (entry.request_deadline) ++opening[entry.remote_address];
    }
    if (ending >= MAX_WORKERS) return false;
    ConnectionEntry* chosen = nullptr;
    for (auto& [key, entry] : connections) {
        if (entry.displaced || !entry.request_deadline) continue;
        // Every opening connection has the same span until its deadline: the earliest deadline
        // belongs to the one accepted first.
        if (!chosen || opening[entry.remote_address] > opening[chosen->remote_address] ||
            (opening[entry.remote_address] == opening[chosen->remote_address] &&
             *entry.request_deadline < *chosen->request_deadline))
            chosen = &entry;
    }
    if (!chosen) return false;
    platform::shutdown_both(chosen->socket);
    chosen->displaced = true;
    chosen->request_deadline.reset();
    return true;
}

void connection_thread(std::string key, std::shared_ptr<model::Runtime> runtime, platform::Socket socket) {
    (void)handle_connection(*runtime, std::move(socket), key);  // errors of a connection are dropped
    bool displaced = false;
    {
        auto connections = runtime->connections.lock();
        if (auto it = connections->find(key); it != connections->end()) {
            displaced = it->second.displaced;
            connections->erase(it);
        }
    }
    if (!displaced) release_worker_slot(*runtime);
}

// Shuts down the listener's connections whose request is overdue (their threads then meet a
// read error and end along the normal path, and take their entries with them) and answers how
// long until the next request falls due; without one the wait has no limit.
std::optional<std::chrono::milliseconds> shut_down_overdue(model::Runtime& runtime, const std::string& address) {
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    auto connections = runtime.connections.lock();
    for (const auto& [key, entry] : *connections) {
        if (entry.local_address != address || !entry.request_deadline) continue;
        if (*entry.request_deadline <= now)
            platform::shutdown_both(entry.socket);
        else if (!next || *entry.request_deadline < *next)
            next = *entry.request_deadline;
    }
    if (!next) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
}

// The request has been read: from here on only the per-read time-outs apply, and the
// connection can no longer be displaced. A connection displaced before is not served.
Status request_read(model::Runtime& runtime, const std::string& key) {
    auto connections = runtime.connections.lock();
    auto it = connections->find(key);
    if (it == connections->end()) return {};
    if (it->second.displaced) return fail("displaced");
    it->second.request_deadline.reset();
    return {};
}

// Takes a worker slot, displacing an opening connection when none is free, and a connection
// entry for one accepted connection and starts its thread. Over a limit the socket is
// closed at once and nothing is sent.
void admit_connection(const std::string& address, platform::Socket socket,
                      const std::shared_ptr<model::Runtime>& runtime) {
    auto remote = platform::remote_address(socket);
    if (!remote) return;
    auto second = platform::duplicate(socket);
    if (!second) return;
    std::string key = platform::new_uuid_v4();
    {
        auto connections = runtime->connections.lock();
        auto opening = std::count_if(connections->begin(), connections->end(), [&](const auto& connection) {
            return connection.second.request_deadline && connection.second.remote_address == remote->ip;
        });
        if (static_cast<std::size_t>(opening) >= MAX_OPENING_PER_ADDRESS) return;
        if (!take_worker_slot(*runtime) && !displace_opening(*connections)) return;
        (*connections)[key] = ConnectionEntry{address, std::move(*second), remote->ip,
                                              SteadyClock::now() + CONNECTION_TIMEOUT};
    }
    if (!platform::start_detached(connection_thread, key, runtime, std::move(socket))) {
        runtime->connections.lock()->erase(key);
        release_worker_slot(*runtime);
    }
}

void accept_loop(std::string address, std::shared_ptr<std::atomic<bool>> stop, platform::Socket listener,
                 std::shared_ptr<model::Runtime> runtime) {
    while (!stop->load()) {
        auto next_deadline = shut_down_overdue(*runtime, address);
        auto accepted = platform::tcp_accept(listener);
        if (!accepted) {
            std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
        } else if (!*accepted) {
            // Nothing pending: sleep until a connection arrives, the next request falls due or
            // stop_socket_loop shuts the listener down.
            platform::wait_readable(listener, next_deadline);
        } else {
            admit_connection(address, std::move(**accepted), runtime);
        }
    }
}

Result<nlohmann::json> handle_chat(const model::JsonNode& data, model::Runtime& runtime, const std::string& sender_id) {
    auto message_id = data.find_text("messageId");
    if (!message_id) return fail("message_id_missing");
    auto text = data.find_text("text");
    if (!text) return fail("text_missing");
    TRY(validate_chat(*message_id, *text));
    model::ChatMessage message;
    message.message_id = *message_id;
    message.peer_id = sender_id;
    message.outgoing = false;
    message.text = *text;
    message.timestamp = model::now_secs();
    message.status = "delivered";
    TRY(storage::insert_message(runtime, message));  // a repeat of the same message is no error
    model::notify_state_changed(runtime);
    return nlohmann::json{{"ack", *message_id}};
}

Result<nlohmann::json> handle_cancel(const model::JsonNode& data, model::Runtime& runtime, const std::string& sender_id) {
    auto transfer_id = data.find_text("transferId");
    if (!transfer_id) return fail("transfer_id_missing");
    auto transfers = runtime.transfers.lock();
    if (auto it = transfers->find(*transfer_id); it != transfers->end()) {
        if (it->second.transfer.peer_id != sender_id) return fail("forbidden");
        // In memory only, whatever the status and direction were.
        model::cancel_transfer_entry(it->second);
        it->second.transfer.status = "canceled";
    }
    return nlohmann::json{{"ok", true}};
}

}  // namespace

bool take_probe_slot(model::Runtime& runtime, bool paired) {
    if (!take_counted(runtime.probe_workers, MAX_PROBE_WORKERS)) return false;
    if (!paired && !take_counted(runtime.unpaired_probe_workers, MAX_UNPAIRED_PROBE_WORKERS)) {
        runtime.probe_workers.fetch_sub(1);
        return false;
    }
    if (take_worker_slot(runtime) || (paired && displace_opening(*runtime.connections.lock()))) return true;
    if (!paired) runtime.unpaired_probe_workers.fetch_sub(1);
    runtime.probe_workers.fetch_sub(1);
    return false;
}

void release_probe_slot(model::Runtime& runtime, bool paired) {
    release_worker_slot(runtime);
    if (!paired) runtime.unpaired_probe_workers.fetch_sub(1);
    runtime.probe_workers.fetch_sub(1);
}

Result<SocketLoop> start_accept_loop(std::string address, platform::Socket listener,
                                     std::shared_ptr<model::Runtime> runtime) {
    SocketLoop loop;
    loop.wake = TRY(platform::duplicate(listener));
    loop.thread = TRY(platform::start_thread(accept_loop, std::move(address), loop.stop, std::move(listener),
                                             std::move(runtime)));
    return loop;
}

Status handle_connection(model::Runtime& runtime, platform::Socket socket, const std::string& key) {
    auto remote = TRY(platform::remote_address(socket));
    TRY(platform::set_nonblocking(socket, false));
    TRY(platform::set_read_timeout(socket, CONNECTION_TIMEOUT));
    TRY(platform::set_write_timeout(socket, CONNECTION_TIMEOUT));
    TRY(platform::set_nodelay(socket));
    platform::PlainStream plain(std::move(socket));

    auto line = TRY(read_line(plain));
    Result<AuthenticatedPeer> authenticated = fail("unknown_protocol");
    if (line == "TLM_IDENTITY 1") {
        return write_record_frame(plain, identity::public_identity_fields(identity::public_identity(runtime)));
    } else if (line == "TLM_AUTO_TLS 1") {
        authenticated = accept_auto_tls(runtime, std::move(plain));
    } else if (line == "TLM_TLS 1") {
        authenticated = accept_pinned_tls(runtime, std::move(plain));
    }
    auto peer = TRY(std::move(authenticated));

    auto envelope = TRY(read_frame(peer.stream, MAX_FRAME_SIZE));
    TRY(request_read(runtime, key));
    auto version = envelope.root().find("version");
    if (!version || version->kind() != model::JsonNode::Kind::Unsigned || version->unsigned_value() != 1 ||
        envelope.root().find_text("deviceId") != peer.device_id)
        return fail("identity_mismatch");
    TRY(model::peer_certificate(runtime, peer.device_id));  // the sender must still be registered

    model::JsonNode data = envelope.root().find("data").value_or(model::JsonNode{});
    if (data.find_text("type") == "speed_run") {
        // The measuring exchange uses the connection itself; only a refusal or failure is answered.
        auto run = speed::handle_speed_run(runtime, peer.device_id, data, peer.stream);
        if (!run) (void)write_frame(peer.stream, nlohmann::json{{"error", run.error()}});
        return run;
    }
    auto result = dispatch_request(data, runtime, peer.device_id, peer.stream);
    {
        auto peers = runtime.peers.lock();
        if (auto it = peers->find(peer.device_id); it != peers->end() && it->second.host == remote.ip)
            it->second.last_seen = model::now_secs();
    }
    model::notify_state_changed(runtime);
    return write_frame(peer.stream, result ? *result : nlohmann::json{{"error", result.error()}});
}

Result<nlohmann::json> dispatch_request(const model::JsonNode& data, model::Runtime& runtime,
                                        const std::string& sender_id, platform::TlsStream& stream) {
    auto type = data.find_text("type");
    if (!type) return fail(UNSUPPORTED_REQUEST_TEXT);
    if (*type == "ping") {
        auto settings = runtime.settings.lock();
        return nlohmann::json{
            {"displayName", settings->display_name}, {"ok", true}, {"presence", model::presence_name(settings->presence)}};
    }
    if (*type == "chat") return handle_chat(data, runtime, sender_id);
    if (*type == "cancel") return handle_cancel(data, runtime, sender_id);
    if (*type == "offer") return transfer::handle_offer(runtime, sender_id, data);
    if (*type == "transfer_status") return transfer::handle_transfer_status(runtime, sender_id, data);
    if (*type == "file") return transfer::handle_file_request(runtime, sender_id, data, stream);
    if (*type == "speed_offer" || *type == "speed_status" || *type == "speed_cancel")
        return speed::handle_speed_request(runtime, sender_id, data);
    return fail(UNSUPPORTED_REQUEST_TEXT);
}

Status validate_chat(const std::string& message_id, const std::string& text) {
    TRY(identity::parse_uuid(message_id));
    if (text.size() > MAX_CHAT_TEXT_SIZE || settings::trim_display_name(text).empty())
        return fail("本文は空白以外の文字を含む64KiB以内で入力してください");
    return {};
}

}  // namespace network
