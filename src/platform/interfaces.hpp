#pragma once
// The machine's IPv4 interface addresses, as the kernel reports them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace platform {

struct InterfaceAddress {
    std::string name;                        // kernel name with any ":N" alias label cut
    std::uint32_t address = 0;               // host order, like platform::Ipv4
    std::uint32_t netmask = 0;               // 0 when the kernel gives none
    std::optional<std::uint32_t> broadcast;  // directed broadcast; none without one (lo, point-to-point)
};

// Every IPv4 address of every interface that is up, link-local 169.254.0.0/16 left out.
// Fails with the system's error text.
Result<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace platform
