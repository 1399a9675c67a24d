/*
 * Turns the system's interface list into LocalInterface records, drops interfaces by disabled
 * name, and ranks IPv4 addresses so that one rule picks this device's own address and decides when
 * a peer's stored host moves to a newly seen one. address_class drives both preferred_address and
 * should_replace_address. self_peer reads the settings and active interfaces from the runtime and,
 * when none of those parse, asks the system again through local_interfaces.
 */
#include "discovery/interfaces.hpp"

#include <algorithm>
#include <tuple>

#include "model/runtime.hpp"

namespace discovery {

using platform::format_ipv4;
using platform::parse_ipv4;

std::vector<model::LocalInterface> to_local_interfaces(const std::vector<platform::InterfaceAddress>& addresses) {
    std::vector<model::LocalInterface> result;
    for (const auto& entry : addresses) {
        std::uint32_t first = entry.address >> 24;
        // Address 0 and multicast addresses (first octet 224 to 239) are never listed; e.g.
        // 0xE0000001 has first octet 224 and is skipped. An interface without a broadcast address
        // uses its own address as the broadcast.
        if (entry.address == 0 || (first >= 224 && first <= 239)) continue;
        result.push_back(model::LocalInterface{
            .name = entry.name,
            .address = format_ipv4(entry.address),
            .broadcast = format_ipv4(entry.broadcast.value_or(entry.address)),
            .netmask = format_ipv4(entry.netmask),
        });
    }
    std::stable_sort(result.begin(), result.end(), [](const model::LocalInterface& a, const model::LocalInterface& b) {
        return std::tie(a.name, a.address) < std::tie(b.name, b.address);
    });
    auto same = [](const model::LocalInterface& a, const model::LocalInterface& b) {
        return a.name == b.name && a.address == b.address;
    };
    result.erase(std::unique(result.begin(), result.end(), same), result.end());
    return result;
}

Result<std::vector<model::LocalInterface>> local_interfaces() {
    return to_local_interfaces(TRY(platform::interface_addresses()));
}

std::vector<model::LocalInterface> enabled_interfaces(std::vector<model::LocalInterface> interfaces,
                                               const std::vector<std::string>& disabled) {
    std::erase_if(interfaces, [&](const model::LocalInterface& entry) {
        return std::find(disabled.begin(), disabled.end(), entry.name) != disabled.end();
    });
    return interfaces;
}

unsigned address_class(platform::Ipv4 address) {
    std::uint32_t a = address >> 24, b = (address >> 16) & 0xff;
    if (a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) return 0;
    if (address == 0 || address == 0xffffffffu || (a >= 224 && a <= 239)) return 4;
    if (a == 127) return 3;
    if (a == 169 && b == 254) return 2;
    return 1;
}

const model::LocalInterface* preferred_address(const std::vector<model::LocalInterface>& interfaces) {
    const model::LocalInterface* best = nullptr;
    // Keys compare by class, then interface name, then numeric address. best_key is compared only
    // after best is set, so its default value never decides. The returned pointer points into the
    // caller's vector.
    std::tuple<unsigned, std::string_view, platform::Ipv4> best_key;
    for (const auto& entry : interfaces) {
        auto address = parse_ipv4(entry.address);
        if (!address) continue;
        std::tuple<unsigned, std::string_view, platform::Ipv4> key{address_class(*address), entry.name, *address};
        if (best == nullptr || key < best_key) {
            best = &entry;
            best_key = key;
        }
    }
    return best;
}

bool should_replace_address(const model::Peer& peer, platform::Ipv4 candidate, std::uint64_t now) {
    auto stored = parse_ipv4(peer.host);
    if (!stored) return true;
    if (*stored == candidate) return true;
    if (peer.last_seen == 0) return true;
    std::uint64_t age = now > peer.last_seen ? now - peer.last_seen : 0;
    if (age > 89) return true;
    return address_class(candidate) < address_class(*stored);
}

model::Peer self_peer(model::Runtime& runtime) {
    // Both values are copied out under their locks, so neither lock is held while local_interfaces
    // asks the system.
    model::Settings settings = *runtime.settings.lock();
    std::vector<model::LocalInterface> active = *runtime.active_interfaces.lock();
    std::string host;
    if (const auto* entry = preferred_address(active)) {
        host = entry->address;
    } else {
        auto listed = local_interfaces().value_or(std::vector<model::LocalInterface>{});
        if (const auto* local = preferred_address(listed)) {
            host = local->address;
        } else if (!settings.address.empty()) {
            host = settings.address;
        } else {
            host = "127.0.0.1";
        }
    }
    return model::Peer{
        .device_id = runtime.identity.device_id,
        .display_name = settings.display_name,
        .presence = settings.presence,
        .host = host,
        .port = settings.port,
        .trusted = true,
        .latency_ms = std::nullopt,
        .last_seen = model::now_secs(),
        .unread = 0,
    };
}

}  // namespace discovery
