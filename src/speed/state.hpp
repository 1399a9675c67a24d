#pragma once
// The speed-check record and the state held in Runtime.speed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "model/json.hpp"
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

// The lifetimes and the measuring times of a check. The program always runs with these
// values; only tests shorten them, on their own runtimes.
struct SpeedTimings {
    std::chrono::steady_clock::duration offer_lifetime = std::chrono::seconds{30};
    std::chrono::steady_clock::duration approval_lifetime = std::chrono::seconds{15};
    std::chrono::steady_clock::duration run_lifetime = std::chrono::seconds{35};
    std::chrono::steady_clock::duration status_poll_interval = std::chrono::milliseconds{250};
    std::chrono::steady_clock::duration warmup = std::chrono::seconds{1};
    std::chrono::steady_clock::duration measurement = std::chrono::seconds{5};
    std::chrono::steady_clock::duration interval = std::chrono::milliseconds{250};
    std::chrono::steady_clock::duration receive_limit = std::chrono::seconds{10};
};

// The value of Runtime.speed: the check, if any, and the record's own duplicate handle of
// its measuring socket, if one is registered.
struct SpeedState {
    std::optional<SpeedCheck> current;
    platform::UniqueFd socket;
    SpeedTimings timings;
};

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

// The shown fields in their order; the deadline stays out.
template <>
struct model::JsonRecord<speed::SpeedCheck> {
    static constexpr std::string_view name = "SpeedCheck";
    static constexpr JsonField<speed::SpeedCheck> fields[] = {
        json_field<&speed::SpeedCheck::check_id>("checkId", JsonNeed::Required),
        json_field<&speed::SpeedCheck::peer_id>("peerId", JsonNeed::Required),
        json_field<&speed::SpeedCheck::outgoing>("outgoing", JsonNeed::Required),
        json_field<&speed::SpeedCheck::status>("status", JsonNeed::Required),
        json_field<&speed::SpeedCheck::phase>("phase", JsonNeed::Required),
        json_field<&speed::SpeedCheck::upload>("upload", JsonNeed::Required),
        json_field<&speed::SpeedCheck::download>("download", JsonNeed::Required),
        json_field<&speed::SpeedCheck::latency_ms>("latencyMs", JsonNeed::Required),
        json_field<&speed::SpeedCheck::local_address>("localAddress", JsonNeed::Required),
        json_field<&speed::SpeedCheck::remote_address>("remoteAddress", JsonNeed::Required),
        json_field<&speed::SpeedCheck::timestamp>("timestamp", JsonNeed::Required),
        json_field<&speed::SpeedCheck::error>("error", JsonNeed::Required),
    };
};
