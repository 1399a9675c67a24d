// The window thread while the disk is busy: device B receives one 1 GiB file into a folder on
// the disk (its database is on the disk too) while its window thread, every 100 ms, sends a
// chat to A, marks A's chats read, takes a snapshot and lists the messages, each through
// dispatch_command as the host calls it; A sends B a chat every 100 ms. Prints the 99th
// percentile and the longest time of each command (target: the longest under 50 ms on an
// idle machine) and the load average before and after.
//
//   bench_window [MiB]   MiB: size of a file that a background thread overwrites and flushes
//                        again and again while the window thread runs (default 0)
//
// Needs root and makes namespaces and a mount: run it inside a network namespace of its own
// (scripts/netns-run.sh build/bench_window). A's files and the source file are on a tmpfs; B's
// files are in a fresh folder under the temporary directory, which must be on a disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "transfer/sending.hpp"

#include "lan.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t BIG = 1ull << 30;
constexpr auto TICK = std::chrono::milliseconds(100);
constexpr auto AFTER = std::chrono::seconds(5);  // the window goes on this long after the transfer

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void write_file(const fs::path& path, std::uint64_t size, const std::string& block) {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

// Runs one command as the host's window thread would, dies on a failed answer.
double timed_command(const lib::CommandContext& context, const char* name, const nlohmann::json& body) {
    auto start = Clock::now();
    auto answer = lib::dispatch_command(name, body, context);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || !*answer) bench::die(std::string(name) + ": " + (answer ? answer->error() : "not a command"));
    return ms;
}

// The window thread of `device` until `stop`: the four commands every TICK, their times per name.
void window_thread(const bench::Lan& lan, const std::string& peer_id, const std::atomic<bool>& stop,
                   std::map<std::string, std::vector<double>>& times) {
    lan.enter_b();  // its deliveries connect from B's namespace
    lib::CommandContext context{lan.b.runtime, "main", {}};
    const nlohmann::json peer = {{"peerId", peer_id}};
    for (int n = 0; !stop.load(); ++n) {
        auto next = Clock::now() + TICK;
        times["send_message"].push_back(
            timed_command(context, "send_message", {{"peerId", peer_id}, {"text", "chat " + std::to_string(n)}}));
        times["mark_read"].push_back(timed_command(context, "mark_read", peer));
        times["snapshot"].push_back(timed_command(context, "snapshot", nlohmann::json::object()));
        times["list_messages"].push_back(timed_command(context, "list_messages", peer));
        std::this_thread::sleep_until(next);
    }
}

// A's side of the chat: a message to B every TICK until `stop`.
void peer_chats(const bench::Device& a, const std::string& peer_id, const std::atomic<bool>& stop) {
    lib::CommandContext context{a.runtime, "main", {}};
    for (int n = 0; !stop.load(); ++n) {
        nlohmann::json body = {{"peerId", peer_id}, {"text", "reply " + std::to_string(n)}};
        (void)lib::dispatch_command("send_message", body, context);
        std::this_thread::sleep_for(TICK);
    }
}

// Another program busy on the same disk until `stop`: overwrites a file of `mib` MiB again and
// again, flushing it after each round.
void disk_writer(const fs::path& path, std::uint64_t mib, const std::string& block, const std::atomic<bool>& stop) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) bench::die("cannot create " + path.string());
    while (!stop.load()) {
        for (std::uint64_t i = 0; i < mib && !stop.load(); ++i)
            if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * block.size())) < 0) bench::die("write");
        ::fdatasync(fd);
    }
    ::close(fd);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) bench::die("needs root (run it through scripts/netns-run.sh as root)");
    const std::uint64_t busy_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        bench::die("no mount namespace");
    const fs::path root = bench::temporary_root();
    const fs::path memory = root / "memory";  // A's files and the source file
    fs::create_directories(memory);
    if (::mount("tlm-bench", memory.c_str(), "tmpfs", 0, "size=2g") != 0) bench::die("tmpfs");
    fs::create_directories(root / "dst");
    std::printf("load average before: %s\n", load_average().c_str());

    bench::Lan lan = bench::start_lan(memory / "a", root / "b");
    std::thread(bench::auto_accept, lan.b.runtime, root / "dst").detach();
    const std::string a_id = lan.a.runtime->identity.device_id;
    const std::string b_id = lan.b.runtime->identity.device_id;

    std::string block(1 << 20, '\0');
    std::mt19937_64 random(42);
    for (auto& c : block) c = static_cast<char>(random());
    write_file(memory / "big.bin", BIG, block);

    std::atomic<bool> stop{false};
    std::map<std::string, std::vector<double>> times;
    std::thread window(window_thread, std::cref(lan), a_id, std::cref(stop), std::ref(times));
    std::thread replies(peer_chats, std::cref(lan.a), b_id, std::cref(stop));
    std::thread writer;
    if (busy_mib > 0) writer = std::thread(disk_writer, root / "busy.bin", busy_mib, std::cref(block), std::cref(stop));

    auto start = Clock::now();
    auto id = transfer::offer_files(lan.a.runtime, b_id, {(memory / "big.bin").string()});
    if (!id) bench::die(id.error());
    for (std::string status; (status = bench::status_of(*lan.b.runtime, *id)) != "completed";) {
        if (status != "" && !model::is_active_transfer_status(status)) bench::die("transfer ended " + status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double transfer_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(AFTER);
    stop.store(true);
    window.join();
    replies.join();
    if (writer.joinable()) writer.join();

    std::printf("1 GiB received into %s in %.1f s%s\n", root.c_str(), transfer_s,
                busy_mib ? (", " + std::to_string(busy_mib) + " MiB rewritten and flushed beside it").c_str() : "");
    std::printf("%-14s %6s %9s %9s %9s\n", "command", "calls", "median", "p99", "longest");
    for (const auto& [name, values] : times)
        std::printf("%-14s %6zu %7.1f ms %6.1f ms %6.1f ms\n", name.c_str(), values.size(), percentile(values, 0.5),
                    percentile(values, 0.99), *std::max_element(values.begin(), values.end()));
    std::printf("load average after:  %s\n", load_average().c_str());
    std::fflush(stdout);
    ::umount2(memory.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::_Exit(0);
}
