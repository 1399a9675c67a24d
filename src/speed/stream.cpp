/*
 * Sets up a check's measuring connection and runs the two ends of one direction of the
 * measurement. open_speed_stream registers a duplicate of the socket in Runtime.connections under
 * "speed:" plus the check id and hands a second duplicate to the check; the returned guard removes
 * the registry entry. The sender writes length-prefixed random blocks through a warm-up, then
 * sends MEASURE_START, waits for the receiver's true, and measures for the configured time. At
 * each interval end the receiver answers with a Metric whose current rate sizes the sender's next
 * interval. Both loops call ensure_speed_check_active after every step, and only figures taken
 * after the warm-up are stored.
 */
#include "speed/stream.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "platform/files.hpp"
#include "speed/check.hpp"

namespace speed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* BAD_DATA_TEXT = "不正な測定データです";

// Negative when `to` precedes `from`.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// High byte first: 65'536 is written as 00 01 00 00.
void put_word(std::byte* out, std::uint32_t word) {
    out[0] = std::byte(word >> 24);
    out[1] = std::byte(word >> 16);
    out[2] = std::byte(word >> 8);
    out[3] = std::byte(word);
}

// The word is flushed because after a marker the sender waits for the receiver's frame, and an
// unflushed marker would leave both sides waiting.
Status write_word(platform::Stream& stream, std::uint32_t word) {
    std::array<std::byte, 4> bytes{};
    put_word(bytes.data(), word);
    TRY(stream.write_all(bytes));
    return stream.flush();
}

Result<std::uint32_t> read_word(platform::Stream& stream) {
    std::array<std::byte, 4> bytes{};
    TRY(stream.read_exact(bytes));
    return (std::to_integer<std::uint32_t>(bytes[0]) << 24) | (std::to_integer<std::uint32_t>(bytes[1]) << 16) |
           (std::to_integer<std::uint32_t>(bytes[2]) << 8) | std::to_integer<std::uint32_t>(bytes[3]);
}

std::string address_text(const platform::SocketAddress& address) {
    return address.ip + ":" + std::to_string(address.port);
}

// A copy taken once under the lock, so the loops read the timings without holding runtime.speed.
SpeedTimings timings_of(model::Runtime& runtime) { return runtime.speed.lock()->timings; }

// The receiver's side of one stage: its counts and its two clocks.
struct ReceiverStage {
    // Both clocks start when the stage is built; assigning a fresh stage at MEASURE_START restarts
    // them and zeroes the counts.
    Clock::time_point start = Clock::now();
    Clock::time_point interval_start = start;
    std::uint64_t bytes = 0;
    std::uint64_t bytes_at_last_metric = 0;

    // Each span is floored at one microsecond so a metric requested at once never divides by zero.
    // Example: 250'000 bytes since the last metric in 0.25 s give 250'000 × 8 / 0.25 / 1'000'000 =
    // 8 Mbps.
    Metric metric(Clock::time_point now, bool complete) const {
        double seconds = std::max(seconds_between(start, now), 0.000001);
        double interval = std::max(seconds_between(interval_start, now), 0.000001);
        return Metric{
            .bytes = std::to_string(bytes),
            .seconds = seconds,
            .current_mbps = static_cast<double>(bytes - bytes_at_last_metric) * 8 / interval / 1'000'000,
            .average_mbps = static_cast<double>(bytes) * 8 / seconds / 1'000'000,
            .complete = complete,
        };
    }
};

}  // namespace

// A moved-from guard holds a null runtime, so only the last owner unregisters the key.
SpeedConnectionGuard::~SpeedConnectionGuard() {
    if (runtime_) unregister_speed_connection(*runtime_, key_);
}

// Mbps × 1'000'000 × 0.125 is bytes per second, × 0.25 a quarter second. Example: 100 Mbps gives
// 3'125'000, clamped to 1'048'576; 0.2 Mbps gives 6'250, raised to 16'384.
std::uint64_t next_interval_target(double current_mbps) {
    double bytes = current_mbps * 1'000'000 * 0.125 * 0.25;
    if (!(bytes >= static_cast<double>(MEASURE_TARGET_MIN))) return MEASURE_TARGET_MIN;  // not a number too
    if (bytes >= static_cast<double>(MEASURE_TARGET_MAX)) return MEASURE_TARGET_MAX;
    return static_cast<std::uint64_t>(bytes);
}

Result<SpeedConnectionGuard> open_speed_stream(model::Runtime& runtime, const std::string& check_id,
                                               const platform::Socket& socket) {
    TRY(platform::set_nodelay(socket));
    TRY(platform::set_read_timeout(socket, SPEED_SOCKET_TIMEOUT));
    TRY(platform::set_write_timeout(socket, SPEED_SOCKET_TIMEOUT));
    auto local = TRY(platform::local_address(socket));
    auto remote = TRY(platform::remote_address(socket));
    auto for_check = TRY(platform::duplicate(socket));
    auto for_registry = TRY(platform::duplicate(socket));
    // A later measurement of the same check id replaces the entry under this key.
    std::string key = "speed:" + check_id;
    (*runtime.connections.lock())[key] = network::ConnectionEntry{local.ip, std::move(for_registry)};
    // The guard exists before begin_speed_measurement, so a failure there removes the registry
    // entry when the guard is destroyed.
    SpeedConnectionGuard guard(runtime, key);
    TRY(begin_speed_measurement(runtime, check_id, address_text(local), address_text(remote), std::move(for_check)));
    return guard;
}

// Fails through named_active_check when the id does not name the active check; the duplicate is
// then destroyed with its handle. On success the deadline restarts at run_lifetime from now.
Status begin_speed_measurement(model::Runtime& runtime, const std::string& check_id, std::string local_address,
                               std::string remote_address, platform::UniqueFd duplicate) {
    auto state = runtime.speed.lock();
    SpeedCheck* check = TRY(named_active_check(*state, check_id));
    state->socket = std::move(duplicate);  // an older handle of the check closes here
    check->status = "running";
    check->phase = "latency";
    check->local_address = std::move(local_address);
    check->remote_address = std::move(remote_address);
    check->deadline = Clock::now() + state->timings.run_lifetime;
    return {};
}

Status send_speed_stream(model::Runtime& runtime, const std::string& check_id, platform::Stream& stream, bool upload) {
    const SpeedTimings timings = timings_of(runtime);
    TRY(set_speed_phase(runtime, check_id, upload, true));
    // One buffer for every block: its length word, then the random data bytes.
    std::vector<std::byte> block(4 + MEASURE_BLOCK_MAX);
    // Filled once; every block resends the same random bytes after its own length word.
    platform::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(block.data() + 4), MEASURE_BLOCK_MAX));
    Clock::time_point stage_start = Clock::now();
    Clock::time_point interval_start = stage_start;
    TRY(ensure_speed_check_active(runtime, check_id));
    // The first interval is sized at the minimum until the receiver reports a rate.
    std::uint64_t target = MEASURE_TARGET_MIN;
    std::uint64_t sent = 0;
    bool warmup = true;
    for (;;) {
        if (warmup && Clock::now() - stage_start >= timings.warmup) {
            TRY(write_word(stream, MARKER_MEASURE_START));
            // The receiver answers MEASURE_START with true; a false answer fails the stage.
            if (!TRY(network::read_record_frame<bool>(stream, network::MAX_FRAME_SIZE)))
                return fail("測定準備に失敗しました");
            TRY(set_speed_phase(runtime, check_id, upload, false));
            // The counters restart so that warm-up bytes do not count toward the measured figures.
            stage_start = interval_start = Clock::now();
            sent = 0;
            warmup = false;
        }
        if (!warmup && Clock::now() - stage_start >= timings.measurement) break;
        // `sent` is reset as soon as it reaches `target`, so n here is always at least 1 and never
        // the length word 0 that marks an interval end.
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - sent, MEASURE_BLOCK_MAX));
        put_word(block.data(), n);
        TRY(stream.write_all(std::span(block.data(), 4 + n)));
        sent += n;
        if (sent >= target || Clock::now() - interval_start >= timings.interval) {
            TRY(write_word(stream, MARKER_INTERVAL_END));
            auto metric = TRY(network::read_record_frame<Metric>(stream, network::MAX_FRAME_SIZE));
            // Warm-up intervals still size the next target; only storing their figures is skipped.
            target = next_interval_target(metric.current_mbps);
            if (!warmup) TRY(store_speed_metric(runtime, check_id, upload, metric));
            interval_start = Clock::now();
            sent = 0;
        }
        TRY(ensure_speed_check_active(runtime, check_id));
    }
    TRY(write_word(stream, MARKER_MEASURE_END));
    auto last = TRY(network::read_record_frame<Metric>(stream, network::MAX_FRAME_SIZE));
    // The receiver sets complete only in its answer to MEASURE_END.
    if (!last.complete) return fail("測定が完了しませんでした");
    return store_speed_metric(runtime, check_id, upload, last);
}

Status receive_speed_stream(model::Runtime& runtime, const std::string& check_id, platform::Stream& stream,
                            bool upload) {
    const SpeedTimings timings = timings_of(runtime);
    TRY(set_speed_phase(runtime, check_id, upload, true));
    ReceiverStage stage;
    TRY(ensure_speed_check_active(runtime, check_id));
    bool warmup = true;
    std::vector<std::byte> buffer(MEASURE_BLOCK_MAX);
    for (;;) {
        // stage.start restarts at MEASURE_START, so the limit bounds the warm-up and the
        // measurement separately; it is checked only between words.
        if (Clock::now() - stage.start > timings.receive_limit) return fail("測定時間が上限を超えました");
        auto word = TRY(read_word(stream));
        if (word == MARKER_INTERVAL_END || word == MARKER_MEASURE_END) {
            bool end = word == MARKER_MEASURE_END;
            // An end before MEASURE_START is out of order.
            if (end && warmup) return fail("測定の順序が不正です");
            Metric metric = stage.metric(Clock::now(), end);
            // Warm-up intervals are answered but not stored.
            if (!warmup) TRY(store_speed_metric(runtime, check_id, upload, metric));
            TRY(network::write_frame_body(stream, model::json_record_text(metric)));
            stage.interval_start = Clock::now();
            if (end) return {};
            stage.bytes_at_last_metric = stage.bytes;
        } else if (word == MARKER_MEASURE_START) {
            if (!warmup) return fail(BAD_DATA_TEXT);
            TRY(set_speed_phase(runtime, check_id, upload, false));
            // A second MEASURE_START is rejected above, so the stage resets only once.
            stage = ReceiverStage{};
            TRY(network::write_frame(stream, true));
            warmup = false;
        } else {
            // Both markers are matched before this branch and 0 is the interval end, so any other
            // word is a block length of 1 to MEASURE_BLOCK_MAX.
            if (word > MEASURE_BLOCK_MAX) return fail(BAD_DATA_TEXT);
            TRY(stream.read_exact(std::span(buffer.data(), word)));
            // Refuses a byte count that would wrap the 64-bit total.
            if (stage.bytes > std::numeric_limits<std::uint64_t>::max() - word)
                return fail("測定データ量が上限を超えました");
            stage.bytes += word;
        }
        TRY(ensure_speed_check_active(runtime, check_id));
    }
}

}  // namespace speed
