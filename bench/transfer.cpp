// File transfer between two devices on a veth pair, each in a network namespace of its own,
// receiving into a tmpfs folder. Prints
//   - one 1 GiB file: the data-phase rate and the whole time from offer_files to "completed"
//     on both sides, and what the transfer added to the peak resident memory;
//   - ten offers of 100 files x 100 KiB, two at a time: files/s and MB/s;
//   - the single-core SHA-256 rate and iperf3 over the same link, for comparison.
// Needs root and makes namespaces and mounts: run it inside a network namespace of its own
// (scripts/netns-run.sh build/bench_transfer).
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/runtime.hpp"
#include "platform/crypto.hpp"
#include "transfer/sending.hpp"

#include "lan.hpp"
#include "shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t BIG = 1ull << 30;
constexpr std::size_t SMALL_SIZE = 100 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

void write_file(const fs::path& path, std::uint64_t size, const std::string& block) {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

// One outgoing transfer as it goes: when it began, when its data phase began, when each side finished.
struct Timeline {
    std::string id;
    Clock::time_point offered, transferring, sent, received;
};

void follow(Timeline& t, model::Runtime& a, model::Runtime& b) {
    for (;;) {
        auto now = Clock::now();
        auto sender = bench::status_of(a, t.id);
        if (sender == "transferring" && t.transferring == Clock::time_point{}) t.transferring = now;
        if (sender == "completed" && t.sent == Clock::time_point{}) t.sent = now;
        if (bench::status_of(b, t.id) == "completed" && t.received == Clock::time_point{}) t.received = now;
        if (t.sent != Clock::time_point{} && t.received != Clock::time_point{}) return;
        if (sender != "" && !model::is_active_transfer_status(sender) && sender != "completed")
            bench::die("transfer ended " + sender);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main() {
    if (::geteuid() != 0) bench::die("needs root (run it through scripts/netns-run.sh as root)");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        bench::die("no mount namespace");
    const fs::path root = bench::temporary_root();
    if (::mount("tlm-bench", root.c_str(), "tmpfs", 0, "size=4g") != 0) bench::die("tmpfs");
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");

    // Device B in a network namespace of its own, device A in another, joined by a veth pair.
    bench::Lan lan = bench::start_lan(root / "a", root / "b", [] {
        if (std::system("command -v iperf3 >/dev/null") == 0)
            bench::run(std::string("iperf3 -s -1 -D -B ") + bench::ADDRESS_B + " >/dev/null");
    });
    bench::Device& a = lan.a;
    bench::Device& b = lan.b;
    std::thread(bench::auto_accept, b.runtime, root / "dst").detach();
    const std::string peer_id = b.runtime->identity.device_id;

    // Single-core SHA-256 over 512 MiB in 64 KiB pieces.
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(42);
    for (auto& c : block) c = static_cast<char>(random());
    platform::Sha256 sha;
    auto hash_start = Clock::now();
    for (int i = 0; i < 512; ++i)
        for (std::size_t at = 0; at < block.size(); at += 65'536)
            sha.update(std::span(reinterpret_cast<const std::uint8_t*>(block.data()) + at, 65'536));
    (void)sha.finish();
    double sha_rate = 512.0 * (1 << 20) / seconds(Clock::now() - hash_start);
    std::printf("SHA-256, one core:               %8.1f MB/s\n", sha_rate / 1e6);

    if (std::system("command -v iperf3 >/dev/null") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto report =
            bench::output_of(std::string("iperf3 -c ") + bench::ADDRESS_B + " -t 3 -f m 2>&1 | grep receiver");
        std::printf("iperf3 over the veth pair:       %s", report.empty() ? "(no report)\n" : report.c_str());
    } else {
        std::printf("iperf3 over the veth pair:       (iperf3 is not installed)\n");
    }

    // One 1 GiB file.
    write_file(root / "src" / "big.bin", BIG, block);
    long rss_before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    Timeline big;
    big.offered = Clock::now();
    auto id = transfer::offer_files(a.runtime, peer_id, {(root / "src" / "big.bin").string()});
    if (!id) bench::die(id.error());
    big.id = *id;
    follow(big, *a.runtime, *b.runtime);
    long peak = status_kib("VmHWM:");
    double data_phase = seconds(big.sent - big.transferring);
    std::printf("1 GiB file, data phase:          %8.1f MB/s  (%.2f x SHA-256)\n", BIG / data_phase / 1e6,
                BIG / data_phase / sha_rate);
    std::printf("1 GiB file, offer to completed:  sender %.2f s, receiver %.2f s\n", seconds(big.sent - big.offered),
                seconds(big.received - big.offered));
    std::printf("1 GiB file, peak memory added:   %.1f MiB (both devices in this process)\n",
                (peak - rss_before) / 1024.0);
    fs::remove(root / "dst" / "big.bin");
    fs::remove(root / "src" / "big.bin");

    // Ten offers of 100 files x 100 KiB, two at a time.
    std::vector<std::vector<std::string>> offers(10);
    for (int o = 0; o < 10; ++o) {
        auto folder = root / "src" / std::to_string(o);
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) {
            auto path = folder / ("f" + std::to_string(o) + "_" + std::to_string(f) + ".bin");
            write_file(path, SMALL_SIZE, block.substr(static_cast<std::size_t>(f) * 1000, SMALL_SIZE));
            offers[o].push_back(path);
        }
    }
    std::vector<Timeline> small(10);
    auto small_start = Clock::now();
    std::vector<std::thread> followers;
    for (int o = 0; o < 10; o += 2) {
        for (int k = o; k < o + 2; ++k) {
            small[k].offered = Clock::now();
            auto small_id = transfer::offer_files(a.runtime, peer_id, offers[k]);
            if (!small_id) bench::die(small_id.error());
            small[k].id = *small_id;
            followers.emplace_back(follow, std::ref(small[k]), std::ref(*a.runtime), std::ref(*b.runtime));
        }
        for (auto& f : followers) f.join();
        followers.clear();
    }
    double small_total = seconds(Clock::now() - small_start);
    double small_data = 0, small_setup = 0;
    for (const auto& t : small) {
        small_data += seconds(t.sent - t.transferring);
        small_setup += seconds(t.transferring - t.offered);
    }
    double small_bytes = 1000.0 * SMALL_SIZE;
    std::printf("10 x 100 files x 100 KiB, whole: %8.1f files/s  %8.1f MB/s  (%.2f s)\n", 1000 / small_total,
                small_bytes / small_total / 1e6, small_total);
    std::printf("10 x 100 files x 100 KiB, data:  %8.1f files/s  %8.1f MB/s  (%.2f x the 1 GiB data phase)\n",
                2 * 1000 / small_data, 2 * small_bytes / small_data / 1e6,
                (2 * small_bytes / small_data) / (BIG / data_phase));
    std::printf("10 x 100 files x 100 KiB, offer to data phase: %.1f ms on average (hashing, offer, acceptance)\n",
                small_setup / 10 * 1e3);
    std::fflush(stdout);
    ::umount2(root.c_str(), MNT_DETACH);
    fs::remove(root);
    std::_Exit(0);
}
