#pragma once
// The command layer: the one entry point for every program command that a page calls by
// name. The GTK bridge and the JSON-lines test adapter both call dispatch_command; neither
// knows a command's arguments or body.
//
//   auto answer = lib::dispatch_command(name, body, context);
//   if (!answer) -> not a program command: the host answers with its own not-found error
//   else         -> *answer is the JSON text of the value, or the one error text
//
// Three commands (is_task_command) must be run by the host off its main thread; the others
// run on the main thread inside the call and never wait for a peer. dispatch_command itself
// starts no thread, holds no lock and keeps no state between calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace lib {

// A call body of raw bytes instead of JSON: every named argument fails to decode from it,
// commands without arguments run normally.
struct RawBody {
    std::vector<std::uint8_t> bytes;
};

using CommandBody = std::variant<nlohmann::json, RawBody>;

// What the host supplies with each call.
struct CommandContext {
    // The shared Runtime from the host's state registry; empty until setup_runtime has
    // registered it (then every command that needs it answers the state error).
    std::shared_ptr<model::Runtime> runtime;
    // The label of the calling window ("main", "settings", ...).
    std::string window;
    // The body of open_settings: the host's show_settings_window for this application.
    // Empty when the host has no windows (open_settings then fails with a host error text).
    std::function<Status()> show_settings_window;
};

// A handled call: the compact JSON text of the answer value, or the error text.
using CommandAnswer = Result<std::string>;

// Runs one command call. nullopt: the name is not in the command table (exact, case-sensitive
// match); nothing was decoded or run. Otherwise the call's one answer.
std::optional<CommandAnswer> dispatch_command(std::string_view name, const CommandBody& body,
                                              const CommandContext& context);

// add_peer, set_interface_enabled and open_settings: commands that block (peer connections,
// the settings file and listener changes, window creation) and that the host runs as tasks
// off its main thread, answering when they end.
bool is_task_command(std::string_view name);

// The bridge envelope of an answer: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
std::string answer_envelope(const CommandAnswer& answer);

}  // namespace lib
