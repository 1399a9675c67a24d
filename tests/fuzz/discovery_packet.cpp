// Reads arbitrary bytes as a discovery datagram; a packet that reads must write and read
// back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = discovery::read_packet(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    auto again = discovery::read_packet(discovery::write_packet(*packet));
    if (!again || again->app != packet->app || again->version != packet->version || again->kind != packet->kind ||
        again->device_id != packet->device_id || again->display_name != packet->display_name ||
        again->presence != packet->presence || again->port != packet->port) {
        std::abort();
    }
    return 0;
}
