#include "network/state.hpp"

namespace network {

void stop_socket_loop(SocketLoop& loop) {
    if (!loop.thread.joinable()) return;
    loop.stop->store(true);
    // A shut-down socket is readable from then on, a listener and an unconnected datagram
    // socket alike: the wait ends at once, or does not begin.
    platform::shutdown_both(loop.wake);
    loop.thread.join();
}

}  // namespace network
