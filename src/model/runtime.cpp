/*
 * Small helpers over the shared Runtime: a peer lookup in memory, the pinned certificate read from
 * the database, the state-changed notification, and value utilities for time, hex and sizes. Each
 * helper that locks takes a single lock and releases it before returning, so none of them adds to
 * the lock order.
 */
#include "model/runtime.hpp"

#include <chrono>

namespace model {

// Returns a copy, so the caller can keep using it after the peers lock is released.
Result<Peer> find_peer(Runtime& runtime, std::string_view device_id) {
    auto peers = runtime.peers.lock();
    auto it = peers->find(std::string(device_id));
    if (it == peers->end()) return fail("端末が見つかりません");
    return it->second;
}

Result<Bytes> peer_certificate(Runtime& runtime, std::string_view device_id) {
    // Every failure inside, whether a statement error or a missing row, is replaced by the single
    // not-ready text, and the detail is dropped.
    auto lookup = [&]() -> Result<Bytes> {
        // Asked once per received file: the statement stays compiled, and is reset after
        // the read so that no read transaction stays open.
        auto db = runtime.db.lock();
        Statement* statement = TRY(db->prepare_cached("SELECT certificate FROM peers WHERE id=?1"));
        statement->bind(1, device_id);
        // The inner lambda lets a TRY failure in step return from it rather than from lookup, so
        // the reset below runs on every path.
        auto certificate = [&]() -> Result<Bytes> {
            // step yields false when no row has this id, which means the device is not paired.
            if (!TRY(statement->step())) return fail("no rows");
            return statement->blob(0);
        }();
        statement->reset();
        return certificate;
    };
    auto certificate = lookup();
    if (!certificate) return fail("端末との接続準備が完了していません");
    return certificate;
}

void notify_state_changed(Runtime& runtime) {
    // Holding app_handle, the innermost lock, keeps the handle from being cleared during the call.
    auto handle = runtime.app_handle.lock();
    if (*handle) (*handle)->emit_state_changed();
}

std::uint64_t now_secs() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High nibble first: 0xAF gives "af".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

Result<std::uint64_t> parse_size(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    // Only a leading '+' is stripped. "-1" fails at '-' as an invalid digit, and "+" alone fails
    // as having no digits.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying. "18446744073709551615" passes, because 1844674407370955161
        // is not greater than (MAX-5)/10. With a last digit of 6, the bound drops to
        // 1844674407370955160 and the input fails.
        if (value > (UINT64_MAX - digit) / 10) return fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace model
