/*
 * Maps program command names to their bodies through a fixed table. Each entry records the state
 * the command needs and whether the host must run it as a task. dispatch_command finds the entry
 * by name and refuses runtime commands before the runtime is registered. It then builds an
 * Arguments view over the body and runs the body, which decodes its own arguments. answer_envelope
 * wraps the result for the bridge.
 */
#include "lib/dispatch.hpp"

#include <algorithm>
#include <array>

#include "lib/arguments.hpp"
#include "lib/commands.hpp"
#include "model/json.hpp"

namespace lib {

namespace {

// What a command takes besides its named arguments.
enum class Takes { runtime, app, nothing };

// takes decides the state check in dispatch_command. task is read only by is_task_command. run is
// the body that does the work.
struct Command {
    std::string_view name;
    Takes takes;
    bool task;
    CommandAnswer (*run)(const Call& call);
};

// The command table. Arguments are decoded inside each body in the table's order, after the
// state lookup.
constexpr std::array COMMANDS{
    Command{"snapshot", Takes::runtime, false, snapshot_command},
    Command{"list_messages", Takes::runtime, false, list_messages_command},
    Command{"mark_read", Takes::runtime, false, mark_read_command},
    Command{"send_message", Takes::runtime, false, send_message_command},
    Command{"retry_message", Takes::runtime, false, retry_message_command},
    Command{"delete_history", Takes::runtime, false, delete_history_command},
    Command{"add_peer", Takes::runtime, true, add_peer_command},
    Command{"forget_peer", Takes::runtime, false, forget_peer_command},
    Command{"refresh_peers", Takes::runtime, false, refresh_peers_command},
    Command{"list_interfaces", Takes::nothing, false, list_interfaces_command},
    Command{"set_interface_enabled", Takes::runtime, true, set_interface_enabled_command},
    Command{"set_presence", Takes::runtime, false, set_presence_command},
    Command{"set_display_name", Takes::runtime, false, set_display_name_command},
    Command{"save_settings", Takes::runtime, false, save_settings_command},
    Command{"start_service", Takes::runtime, false, start_service_command},
    Command{"stop_service", Takes::runtime, false, stop_service_command},
    Command{"offer_files", Takes::runtime, false, offer_files_command},
    Command{"accept_transfer", Takes::runtime, false, accept_transfer_command},
    Command{"reject_transfer", Takes::runtime, false, reject_transfer_command},
    Command{"cancel_transfer", Takes::runtime, false, cancel_transfer_command},
    Command{"remove_transfer", Takes::runtime, false, remove_transfer_command},
    Command{"clear_finished_transfers", Takes::runtime, false, clear_finished_transfers_command},
    Command{"start_speed_check", Takes::runtime, false, start_speed_check_command},
    Command{"decide_speed_check", Takes::runtime, false, decide_speed_check_command},
    Command{"speed_snapshot", Takes::runtime, false, speed_snapshot_command},
    Command{"open_settings", Takes::app, true, open_settings},
};

// A linear search with exact, case-sensitive comparison; the first matching entry wins.
const Command* find_command(std::string_view name) {
    auto found = std::ranges::find(COMMANDS, name, &Command::name);
    return found == COMMANDS.end() ? nullptr : &*found;
}

}  // namespace

// The text is quoted and escaped as a JSON string, so abc becomes "abc".
std::string json_text(std::string_view text) { return model::to_json_text(nlohmann::json(text)); }

std::optional<CommandAnswer> dispatch_command(std::string_view name, const CommandBody& body,
                                              const CommandContext& context) {
    const Command* command = find_command(name);
    if (!command) return std::nullopt;
    // Only Takes::runtime is checked, so list_interfaces and open_settings run without a runtime.
    // Bodies of runtime commands rely on this check and dereference the runtime directly.
    if (command->takes == Takes::runtime && !context.runtime)
        return CommandAnswer(fail("state `rt` of command `" + std::string(command->name) +
                                  "` is not registered: the application has not finished starting"));
    // No argument is decoded here, so a missing runtime is reported before any argument fault.
    Arguments arguments(command->name, body);
    return command->run(Call{arguments, context});
}

bool is_task_command(std::string_view name) {
    const Command* command = find_command(name);
    return command && command->task;
}

std::string answer_envelope(const CommandAnswer& answer) {
    constexpr std::string_view OK = R"({"ok":true,"value":)";
    constexpr std::string_view FAILED = R"({"ok":false,"error":)";
    // An error text is JSON-quoted, while a success answer is already JSON text and is inserted as
    // it is. For example, the error bad gives {"ok":false,"error":"bad"}.
    std::string value = answer ? std::string() : json_text(answer.error());
    const std::string& body = answer ? *answer : value;
    std::string envelope;
    // The reserve is exactly the prefix, the body and the closing brace.
    envelope.reserve((answer ? OK.size() : FAILED.size()) + body.size() + 1);
    envelope.append(answer ? OK : FAILED).append(body).append("}");
    return envelope;
}

}  // namespace lib
