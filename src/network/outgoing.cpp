#include "network/outgoing.hpp"

namespace network {

OutgoingRequests::Turn OutgoingRequests::wait_turn(const std::string& peer_id) {
    std::unique_lock lock(mutex_);
    // The queue stays in the map, at one place, while this turn is asked for and not given back.
    Queue& queue = queues_[peer_id];
    const std::uint64_t turn = queue.asked++;
    given_back_.wait(lock, [&] { return turn < queue.given_back + MAX_REQUESTS_PER_PEER; });
    return Turn(*this, peer_id);
}

void OutgoingRequests::give_back(const std::string& peer_id) {
    {
        std::lock_guard lock(mutex_);
        auto queue = queues_.find(peer_id);
        if (++queue->second.given_back == queue->second.asked) queues_.erase(queue);
    }
    given_back_.notify_all();
}

}  // namespace network
