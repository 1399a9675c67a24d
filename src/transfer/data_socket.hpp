#pragma once
// The data phase's connection held by its entry (TransferEntry.data_socket): a second handle
// of the socket while the phase runs, so that every cancel can shut it down
// (model::cancel_transfer_entry) and a read or write that a stalled peer keeps waiting ends
// at once. The speed check holds its measuring socket the same way.

#include <atomic>
#include <string>
#include <utility>

#include "model/result.hpp"
#include "platform/socket.hpp"

namespace model {
struct Runtime;
}

namespace transfer {

class DataSocketHold {
public:
    DataSocketHold(model::Runtime& runtime, std::string transfer_id)
        : runtime_(runtime), transfer_id_(std::move(transfer_id)) {}
    DataSocketHold(const DataSocketHold&) = delete;
    DataSocketHold& operator=(const DataSocketHold&) = delete;
    // Takes the handle back from the entry, if the entry is still listed.
    ~DataSocketHold();

    // Puts a second handle of `socket` with the entry. An entry whose flag a cancel set before
    // (with no connection to shut down yet) fails with CANCELED_TEXT; an entry that is no
    // longer listed can no longer be canceled and needs none.
    Status hold(const platform::Socket& socket);

private:
    model::Runtime& runtime_;
    std::string transfer_id_;
    bool held_ = false;
};

// The outcome of a data phase: a failure once the cancel flag is set is the cancel's, whose
// shutdown of the connection may have caused it.
Status unless_canceled(Status outcome, const std::atomic<bool>& cancel);

}  // namespace transfer
