#pragma once
// The speed-check record and the state held in Runtime.speed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "model/json.hpp"
#include "platform/fd.hpp"

namespace speed {

using namespace std::chrono_literals;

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

// The lifetimes and the measuring times of a check. The program always runs with these
// values; only tests shorten them, on their own runtimes.
struct SpeedTimings {
    std::chrono::steady_clock::duration offer_lifetime = 30s;
    std::chrono::steady_clock::duration approval_lifetime = 15s;
    std::chrono::steady_clock::duration run_lifetime = 35s;
    std::chrono::steady_clock::duration status_poll_interval = 250ms;
    std::chrono::steady_clock::duration warmup = 1s;
    std::chrono::steady_clock::duration measurement = 5s;
    std::chrono::steady_clock::duration interval = 250ms;
    std::chrono::steady_clock::duration receive_limit = 10s;
};

// The value of Runtime.speed: the check, if any, and the record's own duplicate handle of
// its measuring socket, if one is registered.
struct SpeedState {
    std::optional<SpeedCheck> current;
    platform::UniqueFd socket;
    SpeedTimings timings;
};

// The JSON forms, keys in declared order.
nlohmann::ordered_json metric_fields(const Metric& metric);
nlohmann::ordered_json speed_check_fields(const SpeedCheck& check);

}  // namespace speed

template <>
struct model::JsonRecord<speed::Metric> {
    static constexpr std::string_view name = "Metric";
    static constexpr JsonField<speed::Metric> fields[] = {
        json_field<&speed::Metric::bytes>("bytes", JsonNeed::Required),
        json_field<&speed::Metric::seconds>("seconds", JsonNeed::Required),
        json_field<&speed::Metric::current_mbps>("currentMbps", JsonNeed::Required),
        json_field<&speed::Metric::average_mbps>("averageMbps", JsonNeed::Required),
        json_field<&speed::Metric::complete>("complete", JsonNeed::Required),
    };
};
