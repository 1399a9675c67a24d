/*
 * DataSocketHold puts a duplicate handle of the data connection into the entry under
 * Runtime.transfers. Only a successful hold makes the destructor take it back. unless_canceled
 * turns any failure into the cancel text once the flag is set.
 */
#include "transfer/data_socket.hpp"

#include "model/runtime.hpp"
#include "transfer/rules.hpp"

namespace transfer {

DataSocketHold::~DataSocketHold() {
    if (!held_) return;
    auto transfers = runtime_.transfers.lock();
    if (auto it = transfers->find(transfer_id_); it != transfers->end()) it->second.data_socket.reset();
}

Status DataSocketHold::hold(const platform::Socket& socket) {
    // The duplicate is made before the transfers lock is taken.
    auto second = TRY(platform::duplicate(socket));
    auto transfers = runtime_.transfers.lock();
    auto it = transfers->find(transfer_id_);
    if (it == transfers->end()) return {};
    TRY(check_canceled(*it->second.cancel_flag));
    it->second.data_socket = std::move(second);
    held_ = true;
    return {};
}

Status unless_canceled(Status outcome, const std::atomic<bool>& cancel) {
    // A success is kept even when the flag is set.
    if (!outcome && cancel.load()) return fail(CANCELED_TEXT);
    return outcome;
}

}  // namespace transfer
