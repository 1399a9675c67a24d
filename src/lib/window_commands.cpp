/*
 * Opens the host's settings window; a host without one gets an error.
 */
#include "lib/commands.hpp"

namespace lib {

CommandAnswer open_settings(const Call& call) {
    if (!call.context.show_settings_window) return fail("このホストには設定画面を表示できるウィンドウがありません");
    TRY(call.context.show_settings_window());
    return NULL_ANSWER;
}

}  // namespace lib
