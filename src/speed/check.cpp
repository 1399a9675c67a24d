#include "speed/check.hpp"

#include <chrono>
#include <utility>

#include "model/runtime.hpp"
#include "platform/socket.hpp"

namespace speed {

bool is_active_speed_status(std::string_view status) {
    return status == "offered" || status == "accepted" || status == "running";
}

Result<model::Guarded<SpeedState>::Locked> require_no_active_speed_check(model::Runtime& runtime) {
    auto state = runtime.speed.lock();
    if (state->current && is_active_speed_status(state->current->status))
        return fail("速度チェックが終了してからファイル転送を開始してください");
    return state;
}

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
    if (std::chrono::steady_clock::now() < state.current->deadline) return;
    finish_speed_check(state, "expired", "測定の待機・実行期限が切れました");
}

std::optional<SpeedCheck> speed_snapshot(model::Runtime& runtime) {
    auto state = runtime.speed.lock();
    if (!state->current) return std::nullopt;
    expire_speed_check(*state);
    return state->current;
}

void cancel_speed_check_for_peer(model::Runtime& runtime, std::string_view peer_id) {
    auto state = runtime.speed.lock();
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

}  // namespace speed
