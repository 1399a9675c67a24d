/*
 * Starts, keeps and stops the network service. start_service marks it enabled, opens listeners and
 * starts a service_tick thread tagged with a new generation. Each tick reconciles listeners,
 * expires silent peers and schedules probes until stop_service bumps the generation or the Runtime
 * is gone. reconcile_listeners, under Runtime.network, closes listeners whose interface or port no
 * longer fits and opens missing ones. It republishes Runtime.active_interfaces for the same-subnet
 * check and keeps discovery open only while a listener runs.
 */
#include "network/service.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "discovery/discovery.hpp"
#include "discovery/interfaces.hpp"
#include "model/runtime.hpp"
#include "network/connections.hpp"
#include "network/probing.hpp"
#include "network/state.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "platform/udp.hpp"
#include "speed/check.hpp"

namespace network {
namespace {

constexpr std::string_view NO_LISTENER_TEXT =
    "どのインターフェースでも待ち受けを開始できませんでした。設定画面のエラーを確認してください";
constexpr std::string_view DISCOVERY_BIND_TEXT = "端末検索の待ち受けに失敗しました: ";

// Binds one candidate and starts its accept loop.
Result<ListenerEntry> open_listener(const std::shared_ptr<model::Runtime>& runtime,
                                    const model::LocalInterface& candidate, std::uint16_t port) {
    auto address = TRY(platform::parse_ipv4(candidate.address));
    auto socket = TRY(platform::tcp_listen(address, port, LISTEN_BACKLOG));
    TRY(platform::set_nonblocking(socket, true));
    auto accept = TRY(start_accept_loop(candidate.address, std::move(socket), runtime));
    return ListenerEntry{candidate, std::move(accept), port};
}

Result<DiscoveryHandle> open_discovery(const std::shared_ptr<model::Runtime>& runtime, std::uint16_t port) {
    auto socket = TRY(platform::udp_bind(0, port));
    SocketLoop receive;
    // A duplicate of the socket is stored as receive.wake, beside the thread and its stop flag,
    // for stop_socket_loop.
    receive.wake = TRY(platform::duplicate(socket));
    receive.thread = TRY(discovery::start_discovery(runtime, std::move(socket), receive.stop));
    return DiscoveryHandle{std::move(receive), port};
}

}  // namespace

Status start_service(const std::shared_ptr<model::Runtime>& runtime) {
    // The flag is read and set under one hold, so of two concurrent starts only one finds it unset
    // and starts a tick thread.
    bool was_enabled = std::exchange(runtime->network.lock()->enabled, true);
    if (was_enabled) return reconcile_listeners(runtime);
    // An older tick thread still sleeping sees a different generation when it wakes, and it
    // returns.
    std::uint64_t generation = runtime->service_generation.fetch_add(1) + 1;
    Status result = reconcile_listeners(runtime);
    // The tick holds only a weak_ptr, so it never keeps the Runtime alive.
    auto ticking = platform::start_detached(service_tick, std::weak_ptr<model::Runtime>(runtime), generation);
    if (!ticking) {
        // Without its tick the service would never reconcile, probe or expire again, and a later
        // start would find it enabled: it does not run at all.
        stop_service(*runtime);
        // A reconcile error is reported first; otherwise the failure to start the thread is
        // reported.
        return result ? ticking : result;
    }
    return result;
}

Status reconcile_listeners(const std::shared_ptr<model::Runtime>& runtime) {
    auto interfaces = TRY(discovery::local_interfaces());
    Status result;
    {
        auto network = runtime->network.lock();
        NetworkState& state = *network;
        if (!state.enabled) return {};
        // The settings are copied, so Runtime.settings is not held for the rest of the pass.
        model::Settings settings = *runtime->settings.lock();
        if (settings.port == 0) return fail("ポートは1〜65535で指定してください");
        auto candidates = discovery::enabled_interfaces(std::move(interfaces), settings.disabled_interfaces);

        std::vector<std::string> stale;
        for (const auto& listener : state.listeners) {
            const ListenerEntry& entry = listener.second;
            bool served = std::any_of(candidates.begin(), candidates.end(), [&](const model::LocalInterface& c) {
                return c.address == listener.first && c.name == entry.local_interface.name;
            });
            // Example: when settings.port changes from 5000 to 5001, every listener is stale. Each
            // one is closed and then reopened on 5001 by the loop below.
            if (entry.port != settings.port || !served) stale.push_back(listener.first);
        }
        for (const auto& address : stale) {
            stop_listener(*runtime, std::move(state.listeners.extract(address).mapped()));
        }

        // Bind errors are rebuilt on every pass, so an interface that now listens, or has gone,
        // loses its old error.
        state.bind_errors.clear();
        for (const auto& candidate : candidates) {
            if (auto existing = state.listeners.find(candidate.address); existing != state.listeners.end()) {
                // An existing listener keeps its socket but takes the interface's current details,
                // such as a changed netmask, which check_same_network reads through
                // active_interfaces.
                existing->second.local_interface = candidate;
                continue;
            }
            auto opened = open_listener(runtime, candidate, settings.port);
            if (!opened) {
                state.bind_errors[candidate.address] = std::move(opened).error();
                continue;
            }
            state.listeners.emplace(candidate.address, std::move(*opened));
        }

        {
            auto active = runtime->active_interfaces.lock();
            active->clear();
            for (const auto& [address, entry] : state.listeners) active->push_back(entry.local_interface);
        }
        // running is true exactly while at least one listener is open, and schedule_probes does
        // nothing while it is false.
        runtime->running.store(!state.listeners.empty());

        if (state.discovery && (state.listeners.empty() || state.discovery->port != settings.port)) {
            stop_discovery(std::move(*std::exchange(state.discovery, std::nullopt)));
        }
        state.discovery_error.reset();
        if (!state.listeners.empty() && !state.discovery) {
            auto opened = open_discovery(runtime, settings.port);
            if (opened) {
                state.discovery = std::move(*opened);
            } else {
                state.discovery_error = std::string(DISCOVERY_BIND_TEXT) + opened.error();
            }
        }
        // No error is reported when there is no enabled interface at all; the error comes only
        // when every candidate failed to bind.
        if (!candidates.empty() && state.listeners.empty()) result = fail(std::string(NO_LISTENER_TEXT));
    }
    model::notify_state_changed(*runtime);
    return result;
}

void stop_listener(model::Runtime& runtime, ListenerEntry entry) {
    const std::string address = entry.local_interface.address;
    // The accept loop stops first, then connections already accepted on this address are shut down
    // in both directions.
    stop_socket_loop(entry.accept);
    auto connections = runtime.connections.lock();
    for (const auto& [key, connection] : *connections) {
        if (connection.local_address == address) platform::shutdown_both(connection.socket);
    }
}

void stop_discovery(DiscoveryHandle handle) {
    stop_socket_loop(handle.receive);
}

void stop_service(model::Runtime& runtime) {
    speed::cancel_speed_check_on_stop(runtime);
    // The bump ends the current tick thread at its next wake.
    runtime.service_generation.fetch_add(1);
    {
        auto network = runtime.network.lock();
        NetworkState& state = *network;
        state.enabled = false;
        auto listeners = std::exchange(state.listeners, {});
        for (auto& [address, entry] : listeners) stop_listener(runtime, std::move(entry));
        runtime.active_interfaces.lock()->clear();
        if (state.discovery) stop_discovery(std::move(*std::exchange(state.discovery, std::nullopt)));
        runtime.running.store(false);
    }
    {
        auto transfers = runtime.transfers.lock();
        for (auto& [id, entry] : *transfers) {
            // Only active transfers are canceled and marked "canceled"; the others keep their
            // status.
            if (!model::is_active_transfer_status(entry.transfer.status)) continue;
            model::cancel_transfer_entry(entry);
            entry.transfer.status = "canceled";
        }
    }
    model::notify_state_changed(runtime);
}

Result<std::vector<model::InterfaceStatus>> network_status(model::Runtime& runtime) {
    auto interfaces = TRY(discovery::local_interfaces());
    auto network = runtime.network.lock();
    std::vector<std::string> disabled = runtime.settings.lock()->disabled_interfaces;
    const NetworkState& state = *network;
    std::vector<model::InterfaceStatus> rows;
    for (auto& entry : interfaces) {
        auto listener = state.listeners.find(entry.address);
        auto error = state.bind_errors.find(entry.address);
        // There is one row per local interface. enabled means its name is not in the disabled
        // list, and listening needs a listener at that address for the same interface name.
        rows.push_back(model::InterfaceStatus{
            .name = entry.name,
            .address = entry.address,
            .enabled = std::find(disabled.begin(), disabled.end(), entry.name) == disabled.end(),
            .listening = listener != state.listeners.end() && listener->second.local_interface.name == entry.name,
            .error = error != state.bind_errors.end() ? std::optional(error->second) : std::nullopt,
        });
    }
    return rows;
}

void service_tick(std::weak_ptr<model::Runtime> weak, std::uint64_t generation) {
    // The records live in this thread across ticks, so backoff waits and start times begin afresh
    // when the service restarts.
    ProbeRecords records;
    while (true) {
        // The tick sleeps before its first pass, since start_service has already reconciled once.
        std::this_thread::sleep_for(SERVICE_TICK_INTERVAL);
        auto runtime = weak.lock();
        // The thread ends once the Runtime is gone, a newer generation has started, or the service
        // is disabled.
        if (!runtime || runtime->service_generation.load() != generation) return;
        if (!runtime->network.lock()->enabled) return;
        (void)speed::speed_snapshot(*runtime);
        (void)reconcile_listeners(runtime);
        discovery::expire_silent_peers(*runtime, std::chrono::steady_clock::now());
        schedule_probes(runtime, records);
    }
}

}  // namespace network
