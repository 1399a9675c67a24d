#pragma once
// Turns for the requests this device opens to one peer (Runtime.outgoing).
//
// A peer closes at once a further connection from one address while MAX_OPENING_PER_ADDRESS
// of them are still before their request. Messages sent faster than the peer completes
// handshakes, with the probes beside them, would pass that and be refused three times over;
// here they wait for a turn instead, and the turns go in the order they were asked for.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace network {

// Requests open to one peer at once. With the two sends and the speed check, whose data
// connections take no turn, a peer sees at most seven openings from this device.
inline constexpr std::size_t MAX_REQUESTS_PER_PEER = 4;

class OutgoingRequests {
public:
    // A turn of one request; given back when it goes out of scope.
    class Turn {
    public:
        Turn(OutgoingRequests& owner, std::string peer_id) : owner_(&owner), peer_id_(std::move(peer_id)) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), peer_id_(std::move(other.peer_id_)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->give_back(peer_id_);
        }

    private:
        OutgoingRequests* owner_;
        std::string peer_id_;
    };

    // Waits until fewer than MAX_REQUESTS_PER_PEER earlier turns for this peer are still held.
    // Every holder is bounded by the connection time-outs, so the wait is too.
    Turn wait_turn(const std::string& peer_id);

private:
    // Turns asked for and given back since the peer last had none: turn n may start once
    // n < given_back + MAX_REQUESTS_PER_PEER.
    struct Queue {
        std::uint64_t asked = 0;
        std::uint64_t given_back = 0;
    };

    void give_back(const std::string& peer_id);

    std::mutex mutex_;
    std::condition_variable given_back_;
    std::map<std::string, Queue> queues_;
};

}  // namespace network
