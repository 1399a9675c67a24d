#pragma once
// The test LAN of the benchmarks that move files between two devices: a veth pair whose ends
// are in two network namespaces of their own, a device on each, paired, and a receiving user
// who accepts every offer at once. Needs root; the process must already run in a network
// namespace of its own (scripts/netns-run.sh), so that the pair and everything on it stays there.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/runtime.hpp"
#include "transfer/receiving.hpp"

#include "devices.hpp"

namespace bench {

inline constexpr const char* ADDRESS_A = "10.231.7.1";
inline constexpr const char* ADDRESS_B = "10.231.7.2";

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// A device serving peers on address, with the link's subnet as its active interface: the
// pairing server takes devices of the subnets its service listens on. The calling thread's
// namespace is the device's.
inline Device start_lan_device(const std::filesystem::path& root, const char* address) {
    Device device;
    start(device, root, *platform::parse_ipv4(address));
    device.runtime->active_interfaces.lock()->push_back(
        {.name = "veth", .address = address, .broadcast = "10.231.7.255", .netmask = "255.255.255.0"});
    return device;
}

struct Lan {
    Device a, b;
    int b_namespace = -1;  // b's network namespace: a thread that acts for b enters it with enter_b()
    void enter_b() const {
        if (::setns(b_namespace, CLONE_NEWNET) != 0) die("setns");
    }
};

// Device a in a new network namespace of the calling thread, at ADDRESS_A under root_a; device b
// in another, made on a thread of its own, at ADDRESS_B under root_b; a paired with b. `in_b`
// runs in b's namespace once its address is up, before b starts (a server to measure against).
inline Lan start_lan(const std::filesystem::path& root_a, const std::filesystem::path& root_b,
                     const std::function<void()>& in_b = {}) {
    std::promise<pid_t> b_thread;
    std::promise<void> link_made;
    std::promise<std::pair<Device, int>> b_started;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) die("no network namespace");
        b_thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        link_made.get_future().wait();
        run(std::string("ip link set lo up && ip addr add ") + ADDRESS_B + "/24 dev tlmb && ip link set tlmb up");
        if (in_b) in_b();
        int ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (ns < 0) die("no namespace descriptor");
        b_started.set_value({start_lan_device(root_b, ADDRESS_B), ns});
    }).detach();
    pid_t b_tid = b_thread.get_future().get();
    if (::unshare(CLONE_NEWNET) != 0) die("no network namespace");
    run("ip link add tlma type veth peer name tlmb netns " + std::to_string(b_tid));
    run(std::string("ip link set lo up && ip addr add ") + ADDRESS_A + "/24 dev tlma && ip link set tlma up");
    link_made.set_value();
    Lan lan;
    std::tie(lan.b, lan.b_namespace) = b_started.get_future().get();
    lan.a = start_lan_device(root_a, ADDRESS_A);
    pair(lan.a, lan.b, ADDRESS_B);
    return lan;
}

inline std::string status_of(model::Runtime& runtime, const std::string& id) {
    auto transfers = runtime.transfers.lock();
    auto it = transfers->find(id);
    return it == transfers->end() ? "" : it->second.transfer.status;
}

// Wakes the accepting user at every "state-changed" (it may not call back into the runtime there).
class Doorbell : public model::AppHandle {
public:
    void emit_state_changed() noexcept override {
        {
            std::lock_guard lock(mutex_);
            rung_ = true;
        }
        changed_.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return rung_; });
        rung_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool rung_ = false;
};

// Accepts every incoming offer into `folder` as soon as it is listed, as a user would at once,
// so that the sender's first status poll finds it accepted. Runs for the rest of the process.
inline void auto_accept(std::shared_ptr<model::Runtime> runtime, std::filesystem::path folder) {
    auto doorbell = std::make_shared<Doorbell>();
    *runtime->app_handle.lock() = doorbell;
    for (;;) {
        std::vector<std::string> offered;
        {
            auto transfers = runtime->transfers.lock();
            for (const auto& [id, entry] : *transfers)
                if (!entry.transfer.outgoing && entry.transfer.status == "offered") offered.push_back(id);
        }
        for (const auto& id : offered) (void)transfer::accept_transfer(*runtime, id, folder);
        doorbell->wait();
    }
}

}  // namespace bench
