// Speed-check commands: start_speed_check, decide_speed_check and speed_snapshot.

#include "lib/commands.hpp"
#include "model/json.hpp"
#include "model/runtime.hpp"
#include "speed/check.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"

namespace lib {

CommandAnswer start_speed_check_command(const Call& call) {
    auto peer_id = TRY(call.arguments.text("peerId"));
    return json_text(TRY(speed::start_speed_check(call.context.runtime, peer_id)));
}

// The decision "canceled" goes to cancel_speed_check with the shared runtime; any other text is
// handed on to apply_speed_decision as it stands, which is left to judge it.
CommandAnswer decide_speed_check_command(const Call& call) {
    auto check_id = TRY(call.arguments.text("checkId"));
    auto decision = TRY(call.arguments.text("decision"));
    if (decision == "canceled")
        TRY(speed::cancel_speed_check(call.context.runtime, check_id));
    else
        TRY(speed::apply_speed_decision(*call.context.runtime, check_id, decision));
    return NULL_ANSWER;
}

CommandAnswer speed_snapshot_command(const Call& call) {
    auto check = speed::speed_snapshot(*call.context.runtime);
    // When speed_snapshot yields no check, the answer is null instead of a record.
    return check ? model::json_record_text(*check) : NULL_ANSWER;
}

}  // namespace lib
