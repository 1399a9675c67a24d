#pragma once
// The one application state object, shared by the command layer and every worker thread.
//
// Lock order. A thread that holds more than one of these locks takes them in this order:
//   settings_writes, speed, network, db, peers, transfers, settings, active_interfaces,
//   connections, app_handle
// (app_handle is always innermost); outgoing is taken with none of them held. No peer
// connection is opened or read while a lock is held, and no disk flush while a lock that the
// window thread takes is held: commits flush nothing and the database's checkpoints run on a
// connection of their own (model::Database), settings.json is flushed under settings_writes
// only. Left under db: the flush of the journal's 32-byte header by the commit that starts it
// again from its beginning, once per checkpoint, and a whole checkpoint when the journal
// reaches its limit because checkpoints cannot keep up. The atomics publish nothing but their
// own value.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/database.hpp"
#include "model/records.hpp"
#include "model/result.hpp"
#include "model/transfer.hpp"
#include "model/views.hpp"
#include "network/outgoing.hpp"
#include "network/state.hpp"
#include "platform/files.hpp"
#include "speed/state.hpp"

namespace model {

// A value behind its own mutex; reached only through lock().
template <class T>
class Guarded {
public:
    class Locked {
    public:
        Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

// The desktop host's side of the "state-changed" event. emit_state_changed must not
// block: the host posts the event to its own thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void emit_state_changed() noexcept = 0;
};

using PeerMap = std::map<std::string, Peer>;
using TransferMap = std::map<std::string, TransferEntry>;

struct Runtime {
    Runtime(Identity identity, std::filesystem::path config_dir, Settings settings, Database db, PeerMap peers,
            TransferMap transfers, platform::LockFile lock_file)
        : identity(std::move(identity)),
          config_dir(std::move(config_dir)),
          settings(std::move(settings)),
          db(std::move(db)),
          peers(std::move(peers)),
          transfers(std::move(transfers)),
          lock_file(std::move(lock_file)) {}

    const Identity identity;                  // fixed after start-up
    const std::filesystem::path config_dir;   // fixed after start-up
    std::mutex settings_writes;               // orders the setters' writes of settings.json
    Guarded<Settings> settings;
    Guarded<Database> db;                     // every SQL statement runs under it
    Guarded<PeerMap> peers;
    Guarded<TransferMap> transfers;
    Guarded<speed::SpeedState> speed;
    std::atomic<std::uint64_t> service_generation{0};
    Guarded<network::NetworkState> network;
    Guarded<std::vector<LocalInterface>> active_interfaces;
    Guarded<network::Connections> connections;
    std::atomic<std::size_t> workers{0};                // inbound connections and probes
    std::atomic<std::size_t> probe_workers{0};          // probes, counted in workers too
    std::atomic<std::size_t> unpaired_probe_workers{0}; // probes of unpaired devices, counted in both
    network::OutgoingRequests outgoing;
    Guarded<std::shared_ptr<AppHandle>> app_handle;
    const platform::LockFile lock_file;       // holding it keeps the instance lock
    std::atomic<bool> running{false};
};

// A copy of the peer stored under exactly this device id, or "端末が見つかりません".
Result<Peer> find_peer(Runtime& runtime, std::string_view device_id);

// The pinned certificate of a paired device, or "端末との接続準備が完了していません".
Result<Bytes> peer_certificate(Runtime& runtime, std::string_view device_id);

// Emits "state-changed" to every window when a host handle is set.
void notify_state_changed(Runtime& runtime);

// Whole seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t now_secs();

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// An unsigned 64-bit decimal number: an optional "+" and at least one digit, nothing else.
// The failures read as the standard integer parser's texts.
Result<std::uint64_t> parse_size(std::string_view text);

}  // namespace model
