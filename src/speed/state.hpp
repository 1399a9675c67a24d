#pragma once
// The speed-check record and the state held in Runtime.speed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fd.hpp"

namespace speed {

// The figures of one direction of a speed check.
struct Metric {
    std::string bytes{"0"};  // decimal digits
    double seconds = 0;
    double current_mbps = 0;
    double average_mbps = 0;
    bool complete = false;

    bool operator==(const Metric&) const = default;
};

// The current or last speed check: the twelve shown fields, then its deadline.
struct SpeedCheck {
    std::string check_id;
    std::string peer_id;
    bool outgoing = false;
    std::string status;
    std::string phase;
    std::optional<Metric> upload;
    std::optional<Metric> download;
    std::optional<double> latency_ms;
    std::string local_address;
    std::string remote_address;
    std::uint64_t timestamp = 0;
    std::optional<std::string> error;
    std::chrono::steady_clock::time_point deadline;  // never shown
};

// The value of Runtime.speed: the check, if any, and the record's own duplicate handle of
// its measuring socket, if one is registered.
struct SpeedState {
    std::optional<SpeedCheck> current;
    platform::UniqueFd socket;
};

}  // namespace speed
