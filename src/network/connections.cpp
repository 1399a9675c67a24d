#include "network/connections.hpp"

#include <system_error>
#include <thread>

#include "identity/public_identity.hpp"
#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/pairing_server.hpp"
#include "platform/crypto.hpp"
#include "settings/settings.hpp"
#include "identity/uuid_text.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"
#include "storage/messages.hpp"

namespace network {

namespace {

constexpr const char* UNSUPPORTED_REQUEST_TEXT = "unsupported_request";

// A member of a JSON object when it is a text.
const std::string* text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

void connection_thread(std::string key, std::shared_ptr<model::Runtime> runtime, platform::Socket socket) {
    (void)handle_connection(*runtime, std::move(socket));  // errors of a connection are dropped
    runtime->connections.lock()->erase(key);
    release_worker_slot(*runtime);
}

Result<nlohmann::json> handle_chat(const nlohmann::json& data, model::Runtime& runtime, const std::string& sender_id) {
    const std::string* message_id = text_member(data, "messageId");
    if (!message_id) return fail("message_id_missing");
    const std::string* text = text_member(data, "text");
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

Result<nlohmann::json> handle_cancel(const nlohmann::json& data, model::Runtime& runtime, const std::string& sender_id) {
    const std::string* transfer_id = text_member(data, "transferId");
    if (!transfer_id) return fail("transfer_id_missing");
    auto transfers = runtime.transfers.lock();
    if (auto it = transfers->find(*transfer_id); it != transfers->end()) {
        if (it->second.transfer.peer_id != sender_id) return fail("forbidden");
        // In memory only, whatever the status and direction were.
        it->second.cancel_flag->store(true);
        it->second.transfer.status = "canceled";
    }
    return nlohmann::json{{"ok", true}};
}

}  // namespace

bool take_worker_slot(model::Runtime& runtime) {
    if (runtime.workers.fetch_add(1) >= MAX_WORKERS) {
        runtime.workers.fetch_sub(1);
        return false;
    }
    return true;
}

void release_worker_slot(model::Runtime& runtime) { runtime.workers.fetch_sub(1); }

void accept_loop(std::string address, std::shared_ptr<std::atomic<bool>> stop, platform::Socket listener,
                 std::shared_ptr<model::Runtime> runtime) {
    while (!stop->load()) {
        auto accepted = platform::tcp_accept(listener);
        if (!accepted) {
            // The idle pause ends early when a connection arrives.
            platform::wait_readable(listener, ACCEPT_IDLE_SLEEP);
            continue;
        }
        if (!take_worker_slot(*runtime)) continue;  // closed at once, nothing sent
        std::string key = platform::new_uuid_v4();
        auto second = platform::duplicate(*accepted);
        if (!second) {
            release_worker_slot(*runtime);
            continue;
        }
        (*runtime->connections.lock())[key] = network::ConnectionEntry{address, std::move(*second)};
        try {
            std::thread(connection_thread, key, runtime, std::move(*accepted)).detach();
        } catch (const std::system_error&) {
            runtime->connections.lock()->erase(key);
            release_worker_slot(*runtime);
        }
    }
}

Status handle_connection(model::Runtime& runtime, platform::Socket socket) {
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
    const nlohmann::json* version = envelope.is_object() && envelope.contains("version") ? &envelope["version"] : nullptr;
    const std::string* sender = text_member(envelope, "deviceId");
    if (!version || !version->is_number_integer() || *version != 1 || !sender || *sender != peer.device_id)
        return fail("identity_mismatch");
    TRY(model::peer_certificate(runtime, peer.device_id));  // the sender must still be registered

    nlohmann::json data = envelope.contains("data") ? envelope["data"] : nlohmann::json();
    if (const std::string* type = text_member(data, "type"); type && *type == "speed_run") {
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

Result<nlohmann::json> dispatch_request(const nlohmann::json& data, model::Runtime& runtime,
                                        const std::string& sender_id, platform::TlsStream& /*stream*/) {
    const std::string* type = text_member(data, "type");
    if (!type) return fail(UNSUPPORTED_REQUEST_TEXT);
    if (*type == "ping") {
        auto settings = runtime.settings.lock();
        return nlohmann::json{
            {"displayName", settings->display_name}, {"ok", true}, {"presence", model::presence_name(settings->presence)}};
    }
    if (*type == "chat") return handle_chat(data, runtime, sender_id);
    if (*type == "cancel") return handle_cancel(data, runtime, sender_id);
    if (*type == "speed_offer" || *type == "speed_status" || *type == "speed_cancel")
        return speed::handle_speed_request(runtime, sender_id, data);
    // The transfer requests are served once their subsystem exists.
    return fail(UNSUPPORTED_REQUEST_TEXT);
}

Status validate_chat(const std::string& message_id, const std::string& text) {
    TRY(identity::parse_uuid(message_id));
    if (text.size() > MAX_CHAT_TEXT_SIZE || settings::trim_display_name(text).empty())
        return fail("本文は空白以外の文字を含む64KiB以内で入力してください");
    return {};
}

}  // namespace network
