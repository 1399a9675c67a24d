/*
 * Keeps the single current speed check in SpeedState, read and changed only with Runtime.speed
 * locked. The operations that name a check go through named_active_check, which applies the
 * deadline through expire_speed_check first, so expiry happens whenever the state is looked at,
 * not on a timer. Each ending goes through finish_speed_check, which writes status and error and
 * shuts the measuring socket down.
 */
#include "speed/check.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "model/runtime.hpp"
#include "platform/socket.hpp"

namespace speed {

namespace {

// NaN, infinities and negatives fail; -0.0 compares equal to 0, so it is kept.
bool is_valid_figure(double value) { return std::isfinite(value) && value >= 0; }  // -0 passes

// Runs change on the named active check under Runtime.speed.
template <class Change>
Status change_named_check(model::Runtime& runtime, std::string_view check_id, Change change) {
    // The lock stays held while change runs, so the id test and the change are one step that a
    // replacing check cannot slip between.
    auto state = runtime.speed.lock();
    SpeedCheck* check = TRY(named_active_check(*state, check_id));
    change(*state, *check);
    return {};
}

}  // namespace

bool is_active_speed_status(std::string_view status) {
    return status == "offered" || status == "accepted" || status == "running";
}

std::string_view speed_phase_label(std::string_view phase) {
    if (phase == "waiting") return "承認状態の確認";
    if (phase == "connecting") return "測定接続の準備";
    if (phase == "latency") return "応答時間の測定";
    if (phase == "uploadWarmup") return "依頼元から相手への準備通信";
    if (phase == "upload") return "依頼元から相手への速度測定";
    if (phase == "downloadWarmup") return "相手から依頼元への準備通信";
    if (phase == "download") return "相手から依頼元への速度測定";
    return "速度チェック";
}

// Precondition: state.current holds a check. The descriptor moves into a temporary
// platform::Socket, which shuts down both directions; state.socket is left invalid, so a second
// ending finds no socket to touch.
void finish_speed_check(SpeedState& state, std::string status, std::optional<std::string> error) {
    state.current->status = std::move(status);
    state.current->error = std::move(error);
    if (state.socket.valid()) {
        platform::Socket socket(state.socket.release());
        platform::shutdown_both(socket);
    }
}

void expire_speed_check(SpeedState& state) {
    if (!state.current || !is_active_speed_status(state.current->status)) return;
    // steady_clock keeps the deadline unaffected by wall-clock changes; a check reached exactly at
    // its deadline expires.
    if (std::chrono::steady_clock::now() < state.current->deadline) return;
    finish_speed_check(state, "expired", "測定の待機・実行期限が切れました");
}

Result<SpeedCheck*> named_active_check(SpeedState& state, std::string_view check_id) {
    // The id is tested before the expiry, so a wrong id always gives the not-found text, while the
    // right id of an ended or just expired check gives the ended text.
    if (!state.current || state.current->check_id != check_id) return fail(CHECK_NOT_FOUND_TEXT);
    expire_speed_check(state);
    if (!is_active_speed_status(state.current->status)) return fail(CHECK_ENDED_TEXT);
    return &*state.current;
}

std::optional<SpeedCheck> speed_snapshot(model::Runtime& runtime) {
    auto state = runtime.speed.lock();
    if (!state->current) return std::nullopt;
    expire_speed_check(*state);
    // A copy is returned so the caller reads it after the lock is released; an ended check stays
    // visible until a new one replaces it.
    return state->current;
}

Result<SpeedLock> require_no_active_speed_check(model::Runtime& runtime) {
    auto state = runtime.speed.lock();
    if (state->current) {
        expire_speed_check(*state);
        if (is_active_speed_status(state->current->status)) return fail(CHECK_ACTIVE_TEXT);
    }
    // The lock guard itself is returned, so no check can start between this test and the caller's
    // changes; an empty or ended record passes.
    return state;
}

Status ensure_speed_check_active(model::Runtime& runtime, std::string_view check_id) {
    // The empty change leaves just the shared id and activity test.
    return change_named_check(runtime, check_id, [](SpeedState&, SpeedCheck&) {});
}

Status set_speed_phase(model::Runtime& runtime, std::string_view check_id, bool upload, bool warmup) {
    return change_named_check(runtime, check_id, [&](SpeedState&, SpeedCheck& check) {
        // For example, upload true with warmup true gives "uploadWarmup", one of the phases
        // speed_phase_label knows.
        check.phase = std::string(upload ? "upload" : "download") + (warmup ? "Warmup" : "");
    });
}

Status store_speed_latency(model::Runtime& runtime, std::string_view check_id, double latency_ms) {
    return change_named_check(runtime, check_id,
                              [&](SpeedState&, SpeedCheck& check) { check.latency_ms = latency_ms; });
}

Status store_speed_metric(model::Runtime& runtime, std::string_view check_id, bool upload, const Metric& metric) {
    // The figures are tested before the lock is taken; the whole metric then replaces the stored
    // upload or download one.
    if (!is_valid_figure(metric.seconds) || !is_valid_figure(metric.current_mbps) ||
        !is_valid_figure(metric.average_mbps) || !model::parse_size(metric.bytes))
        return fail(BAD_METRIC_TEXT);
    return change_named_check(runtime, check_id,
                              [&](SpeedState&, SpeedCheck& check) { (upload ? check.upload : check.download) = metric; });
}

Status complete_speed_check(model::Runtime& runtime, std::string_view check_id) {
    return change_named_check(runtime, check_id,
                              [](SpeedState& state, SpeedCheck&) { finish_speed_check(state, "completed", std::nullopt); });
}

void fail_speed_check(model::Runtime& runtime, std::string_view check_id, std::string_view message) {
    (void)change_named_check(runtime, check_id, [&](SpeedState& state, SpeedCheck& check) {
        // For example, phase "latency" with message "timeout" gives "応答時間の測定で通信に失敗しました: timeout".
        std::string text = std::string(speed_phase_label(check.phase)) + "で通信に失敗しました: " + std::string(message);
        finish_speed_check(state, "failed", std::move(text));
    });
}

void cancel_speed_check_for_peer(model::Runtime& runtime, std::string_view peer_id) {
    auto state = runtime.speed.lock();
    // The check is picked by peer, and no expiry test runs first: a check past its deadline whose
    // status is still active becomes "canceled" rather than "expired".
    if (state->current && is_active_speed_status(state->current->status) && state->current->peer_id == peer_id) {
        finish_speed_check(*state, "canceled", "相手の登録が解除されました");
    }
}

void cancel_speed_check_on_stop(model::Runtime& runtime) {
    auto state = runtime.speed.lock();
    if (state->current && is_active_speed_status(state->current->status)) {
        finish_speed_check(*state, "canceled", "通信が停止されました");
    }
}

void unregister_speed_connection(model::Runtime& runtime, const std::string& key) {
    // Runtime.connections is locked here, not Runtime.speed; a key that is not present leaves the
    // map unchanged.
    runtime.connections.lock()->erase(key);  // the entry's handle closes with it
}

}  // namespace speed
