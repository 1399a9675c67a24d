#pragma once
// Ending the current speed check from outside its own run: the expiry of an overdue
// check, and the cancellations by the removal of its peer and by the stop of the service.

#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "model/runtime.hpp"
#include "speed/state.hpp"

namespace speed {

bool is_active_speed_status(std::string_view status);

// Runtime.speed, held, while no check is "offered", "accepted" or "running"; otherwise
// "速度チェックが終了してからファイル転送を開始してください". The caller keeps the lock while it
// tests and changes Runtime.transfers, so no check can start in between.
Result<model::Guarded<SpeedState>::Locked> require_no_active_speed_check(model::Runtime& runtime);

// Ends the check: status and error as given, the measuring socket shut down and closed.
// The caller holds Runtime.speed.
void finish_speed_check(SpeedState& state, std::string status, std::optional<std::string> error);

// An active check whose deadline has come becomes "expired". The caller holds Runtime.speed.
void expire_speed_check(SpeedState& state);

// A copy of the current or last check after the expiry test, or none before the first.
std::optional<SpeedCheck> speed_snapshot(model::Runtime& runtime);

// An active check with this peer becomes "canceled" ("相手の登録が解除されました").
void cancel_speed_check_for_peer(model::Runtime& runtime, std::string_view peer_id);

// An active check becomes "canceled" ("通信が停止されました").
void cancel_speed_check_on_stop(model::Runtime& runtime);

}  // namespace speed
