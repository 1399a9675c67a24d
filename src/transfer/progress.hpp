#pragma once
// The running byte count of a data phase, stored at most once per PROGRESS_INTERVAL.

#include <chrono>
#include <cstdint>
#include <string>

#include "model/runtime.hpp"
#include "storage/transfers.hpp"
#include "transfer/rules.hpp"

namespace transfer {

class Progress {
public:
    Progress(model::Runtime& runtime, std::string transfer_id)
        : runtime_(runtime), transfer_id_(std::move(transfer_id)) {}

    // Adds bytes; stores the count when more than PROGRESS_INTERVAL has passed since the last store.
    void add(std::uint64_t bytes) {
        bytes_ += bytes;
        auto now = std::chrono::steady_clock::now();
        if (now - stored_ > PROGRESS_INTERVAL) {
            storage::update_transfer(runtime_, transfer_id_, storage::changes::progress(bytes_));
            stored_ = now;
        }
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    model::Runtime& runtime_;
    std::string transfer_id_;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point stored_ = std::chrono::steady_clock::now();
};

}  // namespace transfer
