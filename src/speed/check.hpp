#pragma once
// The operations on the current speed check: its tests, its setters and its endings. Those
// that name a check act only while the current record has exactly that check id, so a
// thread that still works for an older check cannot touch the one that replaced it.

#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "model/runtime.hpp"
#include "speed/state.hpp"

namespace speed {

inline constexpr const char* CHECK_NOT_FOUND_TEXT = "測定が見つかりません";
inline constexpr const char* CHECK_ENDED_TEXT = "測定は終了しています";
inline constexpr const char* CHECK_ACTIVE_TEXT = "速度チェックが終了してからファイル転送を開始してください";
inline constexpr const char* BAD_METRIC_TEXT = "測定結果が不正です";

using SpeedLock = model::Guarded<SpeedState>::Locked;

bool is_active_speed_status(std::string_view status);

// The label of a phase in failure texts.
std::string_view speed_phase_label(std::string_view phase);

// Ends the check: status and error as given, the measuring socket shut down and closed.
// The caller holds Runtime.speed.
void finish_speed_check(SpeedState& state, std::string status, std::optional<std::string> error);

// An active check whose deadline has come becomes "expired". The caller holds Runtime.speed.
void expire_speed_check(SpeedState& state);

// The tests shared by every operation that names a check, with Runtime.speed held: the
// current check has this id, then (after the expiry test) it is still active.
Result<SpeedCheck*> named_active_check(SpeedState& state, std::string_view check_id);

// A copy of the current or last check after the expiry test, or none before the first.
std::optional<SpeedCheck> speed_snapshot(model::Runtime& runtime);

// The test that no check is active. On success the caller keeps Runtime.speed locked while
// it makes its own checks and changes (and takes Runtime.transfers inside it).
Result<SpeedLock> require_no_active_speed_check(model::Runtime& runtime);

Status ensure_speed_check_active(model::Runtime& runtime, std::string_view check_id);
// Phase "upload" or "download", with "Warmup" during the warm-up.
Status set_speed_phase(model::Runtime& runtime, std::string_view check_id, bool upload, bool warmup);
Status store_speed_latency(model::Runtime& runtime, std::string_view check_id, double latency_ms);
// Refuses a figure with a number that is not finite or is negative, or whose bytes text is
// not an unsigned 64-bit decimal ("測定結果が不正です").
Status store_speed_metric(model::Runtime& runtime, std::string_view check_id, bool upload, const Metric& metric);
Status complete_speed_check(model::Runtime& runtime, std::string_view check_id);
// "failed" with "{label}で通信に失敗しました: {message}" while the check is still active;
// otherwise nothing.
void fail_speed_check(model::Runtime& runtime, std::string_view check_id, std::string_view message);

// An active check with this peer becomes "canceled" ("相手の登録が解除されました").
void cancel_speed_check_for_peer(model::Runtime& runtime, std::string_view peer_id);

// An active check becomes "canceled" ("通信が停止されました").
void cancel_speed_check_on_stop(model::Runtime& runtime);

// Removes the measuring connection's entry from Runtime.connections, closing its handle.
void unregister_speed_connection(model::Runtime& runtime, const std::string& key);

}  // namespace speed
