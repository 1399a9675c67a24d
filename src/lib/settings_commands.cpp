// Settings, presence and service commands, and the two discovery commands.

#include "discovery/discovery.hpp"
#include "discovery/interfaces.hpp"
#include "lib/commands.hpp"
#include "model/runtime.hpp"
#include "network/service.hpp"
#include "platform/thread.hpp"
#include "settings/settings.hpp"

namespace lib {

namespace {

// A new name or presence reaches the LAN at once while a listener is up; otherwise the next
// "discover" after the service starts carries it. A broadcast whose thread cannot start is
// left to that next "discover" too.
void announce(const std::shared_ptr<model::Runtime>& runtime) {
    if (runtime->running.load()) (void)platform::start_detached(discovery::broadcast_discover, runtime);
}

}  // namespace

CommandAnswer set_presence_command(const Call& call) {
    auto presence = TRY(call.arguments.record<model::Presence>("presence", settings::read_presence_argument));
    TRY(settings::set_presence(*call.context.runtime, presence));
    announce(call.context.runtime);
    return NULL_ANSWER;
}

CommandAnswer set_display_name_command(const Call& call) {
    auto name = TRY(call.arguments.text("displayName"));
    auto stored = TRY(settings::set_display_name(*call.context.runtime, name));
    announce(call.context.runtime);
    return model::settings_to_text(stored);
}

CommandAnswer save_settings_command(const Call& call) {
    auto given = TRY(call.arguments.record<model::Settings>("settings", settings::read_settings_argument));
    TRY(settings::save(*call.context.runtime, given));
    TRY(network::start_service(call.context.runtime));
    return NULL_ANSWER;
}

CommandAnswer set_interface_enabled_command(const Call& call) {
    auto name = TRY(call.arguments.text("name"));
    auto enabled = TRY(call.arguments.boolean("enabled"));
    TRY(settings::set_interface_enabled(*call.context.runtime, name, enabled));
    TRY(network::start_service(call.context.runtime));
    return NULL_ANSWER;
}

CommandAnswer start_service_command(const Call& call) {
    TRY(network::start_service(call.context.runtime));
    return NULL_ANSWER;
}

CommandAnswer stop_service_command(const Call& call) {
    network::stop_service(*call.context.runtime);
    return NULL_ANSWER;
}

CommandAnswer refresh_peers_command(const Call& call) {
    TRY(discovery::discover_peers(*call.context.runtime));
    return NULL_ANSWER;
}

CommandAnswer list_interfaces_command(const Call&) {
    return model::local_interfaces_to_text(TRY(discovery::local_interfaces()));
}

}  // namespace lib
