/*
 * Lists, in the order getifaddrs gives them, the IPv4 addresses of interfaces that are up. Each
 * address is converted to host order, and where broadcast is flagged the directed broadcast is
 * derived from the netmask. A unique_ptr frees the list whichever way the loop ends.
 */
#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

std::uint32_t ipv4_of(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

Result<std::vector<InterfaceAddress>> interface_addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    std::vector<InterfaceAddress> result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        InterfaceAddress item;
        item.name = entry->ifa_name;
        // An alias label is cut off, so eth0:1 becomes eth0.
        if (auto colon = item.name.find(':'); colon != std::string::npos) item.name.resize(colon);
        item.address = ipv4_of(entry->ifa_addr);
        if ((item.address & 0xffff0000u) == 0xa9fe0000u) continue;  // 169.254.0.0/16
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
            item.netmask = ipv4_of(entry->ifa_netmask);
        }
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && item.netmask != 0) {
            item.broadcast = item.address | ~item.netmask;
        }
        result.push_back(std::move(item));
    }
    return result;
}

}  // namespace platform
