#pragma once
// The measuring connection of a speed check: its set-up on either device and the two roles
// of a measuring stream. A stream is raw bytes on the connection's TLS stream, a sequence
// of 4-byte big-endian words, each a marker or the length of a data block that follows;
// the receiver answers every marker with one frame, and its answers carry the figures.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "model/result.hpp"
#include "platform/socket.hpp"
#include "platform/stream.hpp"

namespace model {
struct Runtime;
}

namespace speed {

inline constexpr std::uint32_t MEASURE_BLOCK_MAX = 65'536;
inline constexpr std::uint64_t MEASURE_TARGET_MIN = 16'384;
inline constexpr std::uint64_t MEASURE_TARGET_MAX = 1'048'576;
inline constexpr std::uint32_t MARKER_INTERVAL_END = 0x0000'0000;
inline constexpr std::uint32_t MARKER_MEASURE_START = 0xFFFF'FFFF;
inline constexpr std::uint32_t MARKER_MEASURE_END = 0xFFFF'FFFE;
inline constexpr std::chrono::milliseconds SPEED_SOCKET_TIMEOUT{10'000};

// The measuring connection's entry in Runtime.connections ("speed:" + check id), removed
// (and its handle closed) when the guard goes away.
class SpeedConnectionGuard {
public:
    SpeedConnectionGuard(model::Runtime& runtime, std::string key) : runtime_(&runtime), key_(std::move(key)) {}
    SpeedConnectionGuard(SpeedConnectionGuard&& other) noexcept
        : runtime_(std::exchange(other.runtime_, nullptr)), key_(std::move(other.key_)) {}
    SpeedConnectionGuard& operator=(SpeedConnectionGuard&&) = delete;
    ~SpeedConnectionGuard();

private:
    model::Runtime* runtime_;
    std::string key_;
};

// Prepares the socket under a measuring TLS stream (TCP_NODELAY, 10 s time-outs),
// registers a duplicate of it and makes the check "running" in phase "latency" with a
// second duplicate of its own (begin_speed_measurement).
Result<SpeedConnectionGuard> open_speed_stream(model::Runtime& runtime, const std::string& check_id,
                                               const platform::Socket& socket);

// Records the measuring connection in the named active check; the duplicate is closed when
// that fails.
Status begin_speed_measurement(model::Runtime& runtime, const std::string& check_id, std::string local_address,
                               std::string remote_address, platform::UniqueFd duplicate);

// The sender and the receiver of one direction (upload: requester to responder).
Status send_speed_stream(model::Runtime& runtime, const std::string& check_id, platform::Stream& stream, bool upload);
Status receive_speed_stream(model::Runtime& runtime, const std::string& check_id, platform::Stream& stream,
                            bool upload);

// The bytes that the given rate carries in a quarter of a second, within the target bounds.
// The figure comes from the peer: it is bounded as a double before it becomes an integer.
std::uint64_t next_interval_target(double current_mbps);

}  // namespace speed
