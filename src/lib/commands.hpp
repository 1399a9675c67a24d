#pragma once
// The command bodies behind the command table (dispatch.cpp). Each one decodes its named
// arguments in table order from call.arguments, runs its operation and answers with the
// JSON text of its result or the operation's error text, unchanged.

#include <string>
#include <string_view>

#include "lib/arguments.hpp"
#include "lib/dispatch.hpp"

namespace lib {

struct Call {
    const Arguments& arguments;
    const CommandContext& context;
};

// Answer forms.
inline const std::string NULL_ANSWER = "null";
std::string json_text(std::string_view text);

// Snapshot (snapshot.cpp).
CommandAnswer snapshot_command(const Call& call);

// Peers and messages (peer_commands.cpp).
CommandAnswer list_messages_command(const Call& call);
CommandAnswer mark_read_command(const Call& call);
CommandAnswer send_message_command(const Call& call);
CommandAnswer retry_message_command(const Call& call);
CommandAnswer delete_history_command(const Call& call);
CommandAnswer add_peer_command(const Call& call);
CommandAnswer forget_peer_command(const Call& call);

// Settings, presence, service and interfaces (settings_commands.cpp).
CommandAnswer refresh_peers_command(const Call& call);
CommandAnswer list_interfaces_command(const Call& call);
CommandAnswer set_interface_enabled_command(const Call& call);
CommandAnswer set_presence_command(const Call& call);
CommandAnswer set_display_name_command(const Call& call);
CommandAnswer save_settings_command(const Call& call);
CommandAnswer start_service_command(const Call& call);
CommandAnswer stop_service_command(const Call& call);

// Transfers (transfer_commands.cpp).
CommandAnswer offer_files_command(const Call& call);
CommandAnswer accept_transfer_command(const Call& call);
CommandAnswer reject_transfer_command(const Call& call);
CommandAnswer cancel_transfer_command(const Call& call);
CommandAnswer remove_transfer_command(const Call& call);
CommandAnswer clear_finished_transfers_command(const Call& call);

// Speed checks (speed_commands.cpp).
CommandAnswer start_speed_check_command(const Call& call);
CommandAnswer decide_speed_check_command(const Call& call);
CommandAnswer speed_snapshot_command(const Call& call);

// Windows (window_commands.cpp).
CommandAnswer open_settings(const Call& call);

}  // namespace lib
