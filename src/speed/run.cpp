/*
 * Drives a speed check. start_speed_check creates the outgoing record and runs
 * run_speed_check_requester on a detached thread, which offers, polls for the peer's decision,
 * connects and measures. handle_speed_run is the responder's entry for "speed_run" on the new
 * connection. Both sides then exchange frames in mirrored order: numbered latency probes and their
 * echoes, the requester's latency figure, the stream from requester to responder, the stream back,
 * and {"ok": true} both ways. Each step re-tests the check by id, so a cancel or expiry stops the
 * exchange, and any error becomes "failed" through fail_speed_check.
 */
#include "speed/run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <thread>

#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/requests.hpp"
#include "platform/crypto.hpp"
#include "platform/thread.hpp"
#include "speed/check.hpp"
#include "speed/requests.hpp"
#include "speed/stream.hpp"

namespace speed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NOT_CONFIRMED_TEXT = "測定完了を確認できませんでした";

nlohmann::json speed_request(const char* type, const std::string& check_id) {
    return nlohmann::json{{"checkId", check_id}, {"type", type}};
}

// Asks "speed_status" until the peer's user has decided. Success with true: accepted, go on
// measuring; with false: the peer's ending has been copied and the driver is done.
Result<bool> await_decision(model::Runtime& runtime, const model::Peer& peer, const std::string& check_id) {
    // Each round tests the local check first, so a local cancel or expiry ends the polling.
    for (;;) {
        TRY(ensure_speed_check_active(runtime, check_id));
        auto reply = TRY(network::peer_request(runtime, peer, speed_request("speed_status", check_id)));
        std::string status = reply.root().find_text("status").value_or("");
        if (status == "offered") {
            auto interval = runtime.speed.lock()->timings.status_poll_interval;  // not locked while asleep
            std::this_thread::sleep_for(interval);
            continue;
        }
        bool ended = status == "rejected" || status == "canceled" || status == "expired";
        // Any other status, such as "running", "completed" or a missing one, is an error.
        if (!ended && status != "accepted") return fail("相手側で測定を開始できませんでした");
        auto state = runtime.speed.lock();
        // The local check may have ended during the request, so it is tested again under the lock
        // before the peer's outcome is copied into it.
        TRY(named_active_check(*state, check_id));
        if (ended) {
            finish_speed_check(*state, status, std::nullopt);
            return false;
        }
        state->current->status = "accepted";
        state->current->phase = "connecting";
        state->current->deadline = Clock::now() + state->timings.approval_lifetime;
        return true;
    }
}

// The requester's side of the measuring connection after its guard exists.
Status measure_as_requester(model::Runtime& runtime, const std::string& check_id, platform::TlsStream& stream) {
    // The first frame asks the responder to move its accepted check to "running"; a reply without
    // "ready" true ends here with its error text or a default.
    TRY(network::write_frame(stream, network::request_envelope(runtime, speed_request("speed_run", check_id))));
    auto ready = TRY(network::read_frame(stream, network::MAX_FRAME_SIZE));
    if (!ready.root().find_true("ready")) return fail(ready.root().find_text("error").value_or("測定を開始できませんでした"));
    std::array<double, LATENCY_PROBES> samples{};
    for (std::uint32_t i = 0; i < LATENCY_PROBES; ++i) {
        TRY(ensure_speed_check_active(runtime, check_id));
        auto start = Clock::now();
        // Each probe is the bare index i; the time from writing it to reading its echo becomes one
        // sample in milliseconds.
        TRY(network::write_frame(stream, i));
        auto echo = TRY(network::read_frame(stream, network::MAX_FRAME_SIZE));
        TRY(check_probe_echo(echo.root(), i));
        samples[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // The figure is sent to the responder, so both sides store the same latency.
    double latency = latency_of(samples);
    TRY(network::write_frame(stream, model::json_float(latency)));
    TRY(store_speed_latency(runtime, check_id, latency));
    TRY(send_speed_stream(runtime, check_id, stream, true));
    TRY(receive_speed_stream(runtime, check_id, stream, false));
    // The responder sends its "ok" first and waits for this one, so each side completes only after
    // the other has confirmed.
    auto last = TRY(network::read_frame(stream, network::MAX_FRAME_SIZE));
    if (!last.root().find_true("ok")) return fail(NOT_CONFIRMED_TEXT);
    TRY(network::write_frame(stream, nlohmann::json{{"ok", true}}));
    return complete_speed_check(runtime, check_id);
}

// The responder's side of the measuring exchange after the admission.
Status serve_speed_connection(model::Runtime& runtime, const std::string& check_id, platform::TlsStream& stream) {
    // The guard lives until this function returns, across the whole exchange.
    auto guard = TRY(open_speed_stream(runtime, check_id, stream.socket()));
    TRY(network::write_frame(stream, nlohmann::json{{"ready", true}}));
    for (std::uint32_t i = 0; i < LATENCY_PROBES; ++i) {
        TRY(ensure_speed_check_active(runtime, check_id));
        auto probe = TRY(network::read_record_frame<std::uint32_t>(stream, network::MAX_FRAME_SIZE));
        // Probes must arrive in order 0, 1, 2 and so on; a skipped or repeated one ends the
        // exchange.
        if (probe != i) return fail("不正な測定要求です");
        TRY(network::write_frame(stream, probe));
    }
    auto latency = TRY(network::read_record_frame<double>(stream, network::MAX_FRAME_SIZE));
    // The requester's figure is tested like a metric before it is stored: NaN, infinite or
    // negative is refused.
    if (!std::isfinite(latency) || latency < 0) return fail("不正な応答時間です");
    TRY(store_speed_latency(runtime, check_id, latency));
    TRY(receive_speed_stream(runtime, check_id, stream, true));
    TRY(send_speed_stream(runtime, check_id, stream, false));
    TRY(network::write_frame(stream, nlohmann::json{{"ok", true}}));
    auto last = TRY(network::read_frame(stream, network::MAX_FRAME_SIZE));
    if (!last.root().find_true("ok")) return fail(NOT_CONFIRMED_TEXT);
    return complete_speed_check(runtime, check_id);
}

}  // namespace

Status check_probe_echo(const model::JsonNode& echo, std::uint32_t probe) {
    using Kind = model::JsonNode::Kind;
    Kind kind = echo.kind();
    // A JSON number counts only as an unsigned integer equal to the probe, so 3.0 or -3 fail for
    // probe 3; any other kind goes to read_json_node, whose failure is returned.
    bool number = kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float;
    bool echoed = number ? kind == Kind::Unsigned && echo.unsigned_value() == probe
                         : TRY(model::read_json_node<std::uint32_t>(echo)) == probe;
    if (!echoed) return fail("応答時間の測定に失敗しました");
    return {};
}

double latency_of(std::array<double, LATENCY_PROBES> samples) {
    // strong_order is a total order on doubles, so NaN samples still sort consistently. The result
    // is the mean of the fifth and sixth smallest samples: for 3 and 4 ms, 3.5 ms.
    std::ranges::sort(samples, [](double a, double b) { return std::strong_order(a, b) < 0; });
    return (samples[4] + samples[5]) * 0.5;
}

Result<std::string> start_speed_check(const std::shared_ptr<model::Runtime>& runtime, const std::string& peer_id) {
    // The peer must be registered before any record is made; the new id is a v4 UUID, which
    // create_speed_check parses again.
    auto peer = TRY(model::find_peer(*runtime, peer_id));
    std::string check_id = platform::new_uuid_v4();
    TRY(create_speed_check(*runtime, peer_id, check_id, true));
    // The thread gets its own copies of the peer and id, and a shared_ptr that keeps the Runtime
    // alive.
    if (auto started = platform::start_detached(speed_check_thread, runtime, peer, check_id); !started)
        fail_speed_check(*runtime, check_id, started.error());  // no thread: the check cannot go on
    // The id is returned even when no thread started; the check is then already "failed".
    return check_id;
}

void speed_check_thread(std::shared_ptr<model::Runtime> runtime, model::Peer peer, std::string check_id) {
    if (auto run = run_speed_check_requester(*runtime, peer, check_id); !run)
        fail_speed_check(*runtime, check_id, run.error());
}

Status run_speed_check_requester(model::Runtime& runtime, const model::Peer& peer, const std::string& check_id) {
    // The offer makes the peer create its incoming check; a refusal is returned here, and
    // speed_check_thread then fails the local check with its text.
    if (auto offered = network::peer_request(runtime, peer, speed_request("speed_offer", check_id)); !offered) {
        if (offered.error() == "unsupported_request") return fail("相手のアプリは速度チェックに未対応です。更新してください");
        return fail(offered.error());
    }
    // If the local check ended during the offer, the check the peer has just created is canceled
    // too; that request's outcome is dropped.
    if (auto active = ensure_speed_check_active(runtime, check_id); !active) {
        (void)network::peer_request(runtime, peer, speed_request("speed_cancel", check_id));
        return active;
    }
    // false means the peer's rejection, cancel or expiry was copied and the check is over without
    // failing.
    if (!TRY(await_decision(runtime, peer, check_id))) return {};
    auto stream = TRY(network::connect_peer(runtime, peer));
    auto guard = TRY(open_speed_stream(runtime, check_id, stream.socket()));
    return measure_as_requester(runtime, check_id, stream);
}

Status handle_speed_run(model::Runtime& runtime, const std::string& asker, const model::JsonNode& data,
                        platform::TlsStream& stream) {
    auto found = data.find_text("checkId");
    if (!found) return fail("check_id_missing");
    const std::string check_id = std::move(*found);
    {
        auto state = runtime.speed.lock();
        if (!state->current) return fail("unknown_check");
        expire_speed_check(*state);
        const SpeedCheck& check = *state->current;
        // Expiry is applied before the tests, so a late run finds "expired". The asker must be the
        // check's peer and the check incoming and "accepted"; "running" is set under the same
        // lock, so a second "speed_run" for this check is refused.
        if (check.check_id != check_id || check.peer_id != asker || check.outgoing || check.status != "accepted")
            return fail("測定が承認されていません");
        state->current->status = "running";
    }
    // A failed exchange marks the check "failed" with its phase label and is returned to the
    // caller as well.
    if (auto served = serve_speed_connection(runtime, check_id, stream); !served) {
        fail_speed_check(runtime, check_id, served.error());
        return served;
    }
    return {};
}

}  // namespace speed
