// A whole speed check between two devices in two network namespaces joined by a veth pair,
// once on a link shaped to 100 Mbit/s with 1 ms one-way delay (tc netem + tbf on both ends)
// and once unshaped, next to iperf3 (TCP, one stream, 5 s, each way) and ping on the same
// link. Prints both measurements side by side and the targets on the shaped link: upload and
// download within 10% of iperf3, latency within 0.5 ms of the ping RTT median.
//
// Needs root, iproute2 (ip, tc), nsenter, iperf3 and ping (scripts/install-deps.sh). Before it
// makes any socket or link it moves itself into a fresh network namespace, and the responder
// into a second one: nothing it does can reach a network outside the two.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/runtime.hpp"
#include "network/pairing_client.hpp"
#include "speed/check.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"

#include "devices.hpp"
#include "shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* REQUESTER_ADDRESS = "10.231.9.1";
constexpr const char* RESPONDER_ADDRESS = "10.231.9.2";

pid_t responder_pid = 0;      // the responder's process, ended with the benchmark
std::string iperf_pidfile;    // the iperf3 server's, in the responder's namespace

void end_helpers() {
    if (FILE* file = iperf_pidfile.empty() ? nullptr : std::fopen(iperf_pidfile.c_str(), "r")) {
        int server = 0;
        if (std::fscanf(file, "%d", &server) == 1 && server > 0) ::kill(server, SIGTERM);
        std::fclose(file);
        std::remove(iperf_pidfile.c_str());
    }
    if (responder_pid > 0) {
        ::kill(responder_pid, SIGTERM);
        ::waitpid(responder_pid, nullptr, 0);
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_speed_check: %s\n", what.c_str());
    end_helpers();
    std::exit(1);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

// A device serving peers on address, with the link's subnet as its active interface so that
// the two devices pair by themselves; its folders go with it.
struct Device {
    std::filesystem::path root = bench::temporary_root();
    bench::Device device;

    explicit Device(const char* address) {
        bench::start(device, root, *platform::parse_ipv4(address));
        device.runtime->active_interfaces.lock()->push_back(
            model::LocalInterface{"veth", address, "10.231.9.255", "255.255.255.0"});
    }
    ~Device() {
        bench::stop_listening(device);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    model::Runtime& runtime() { return *device.runtime; }
};

// The responder's process: accepts every offered check until its parent closes the pipe.
[[noreturn]] void responder(int commands, int answers) {
    char byte;
    if (::read(commands, &byte, 1) != 1) _exit(1);  // the link has been moved in here
    run(std::string("ip link set lo up && ip addr add ") + RESPONDER_ADDRESS + "/24 dev tlmvb && ip link set tlmvb up");
    Device device(RESPONDER_ADDRESS);
    std::string line = device.runtime().identity.device_id + " " + std::to_string(device.device.port) + "\n";
    if (::write(answers, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    for (;;) {
        pollfd fd{commands, POLLIN, 0};
        if (::poll(&fd, 1, 20) != 0) break;  // closed: the benchmark is over
        auto check = speed::speed_snapshot(device.runtime());
        if (check && !check->outgoing && check->status == "offered")
            (void)speed::apply_speed_decision(device.runtime(), check->check_id, "accepted");
    }
    _exit(0);
}

std::string in_responder(pid_t pid, const std::string& command) {
    return "nsenter --net=/proc/" + std::to_string(pid) + "/ns/net " + command;
}

// The delay needs the kernel's netem scheduler; a kernel without it gets the rate alone.
// Returns whether the delay is in place.
bool shape(pid_t pid, bool on) {
    bool delayed = true;
    for (const auto& [prefix, link] : {std::pair{std::string(), "tlmva"}, std::pair{in_responder(pid, ""), "tlmvb"}}) {
        std::string dev = std::string(" dev ") + link;
        if (!on) {
            run(prefix + "tc qdisc del" + dev + " root");
        } else if (std::system((prefix + "tc qdisc add" + dev + " root handle 1: netem delay 1ms limit 100000 2>/dev/null").c_str()) == 0) {
            run(prefix + "tc qdisc add" + dev + " parent 1:1 handle 10: tbf rate 100mbit burst 32kb latency 50ms");
        } else {
            delayed = false;
            run(prefix + "tc qdisc add" + dev + " root tbf rate 100mbit burst 32kb latency 50ms");
        }
    }
    return delayed;
}

double ping_median_ms() {
    std::string out = bench::output_of(std::string("ping -n -c 50 -i 0.02 ") + RESPONDER_ADDRESS);
    std::vector<double> times;
    for (std::size_t at = 0; (at = out.find("time=", at)) != std::string::npos; at += 5)
        times.push_back(std::strtod(out.c_str() + at + 5, nullptr));
    if (times.empty()) die("ping gave no answer");
    std::sort(times.begin(), times.end());
    return times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

double iperf_mbps(bool reverse) {
    std::string out = bench::output_of(std::string("iperf3 -J -t 5 -c ") + RESPONDER_ADDRESS + (reverse ? " -R" : ""));
    auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_discarded() || !json.contains("end")) die("iperf3 failed: " + out.substr(0, 400));
    return json["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

speed::SpeedCheck speed_check(Device& requester, const std::string& responder_id) {
    auto id = speed::start_speed_check(requester.device.runtime, responder_id);
    if (!id) die(id.error());
    auto deadline = Clock::now() + 60s;
    for (;;) {
        auto check = speed::speed_snapshot(requester.runtime());
        if (check && !speed::is_active_speed_status(check->status)) {
            if (check->status != "completed") die("the check ended " + check->status + ": " + check->error.value_or(""));
            return *check;
        }
        if (Clock::now() > deadline) die("the check did not end");
        std::this_thread::sleep_for(20ms);
    }
}

void compare(const char* what, double ours, double reference, const char* unit) {
    std::printf("  %-10s speed check %9.3f %s   reference %9.3f %s   ratio %.3f\n", what, ours, unit, reference, unit,
                reference > 0 ? ours / reference : 0.0);
}

void measure(Device& requester, pid_t pid, const std::string& responder_id, bool shaped) {
    bool delayed = shape(pid, shaped);
    if (shaped && !delayed)
        std::printf("note: this kernel has no netem scheduler; the shaped link has the 100 Mbit/s rate without the 1 ms delay\n");
    double ping = ping_median_ms();
    double iperf_up = iperf_mbps(false);
    double iperf_down = iperf_mbps(true);
    auto check = speed_check(requester, responder_id);
    std::printf("%s link:\n", !shaped ? "unshaped veth" : delayed ? "shaped (100 Mbit/s, 1 ms each way)" : "shaped (100 Mbit/s)");
    compare("upload", check.upload->average_mbps, iperf_up, "Mbit/s");
    compare("download", check.download->average_mbps, iperf_down, "Mbit/s");
    compare("latency", *check.latency_ms, ping, "ms    ");
    if (shaped) {
        auto within = [](double ours, double reference) { return std::abs(ours - reference) <= 0.1 * reference; };
        bool latency = std::abs(*check.latency_ms - ping) <= 0.5;
        std::printf("  targets: upload %s, download %s (within 10%% of iperf3), latency %s (within 0.5 ms of ping)\n",
                    within(check.upload->average_mbps, iperf_up) ? "met" : "MISSED",
                    within(check.download->average_mbps, iperf_down) ? "met" : "MISSED", latency ? "met" : "MISSED");
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::geteuid() != 0) die("needs root (it makes network namespaces and a veth pair)");
    for (const char* tool : {"ip", "tc", "nsenter", "iperf3", "ping"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
            die(std::string("`") + tool + "` is missing: install it with scripts/install-deps.sh");
    }
    if (::unshare(CLONE_NEWNET) != 0) die("cannot make a network namespace");
    int commands[2], answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    responder_pid = pid;
    if (pid == 0) {
        ::close(commands[1]);
        ::close(answers[0]);
        if (::unshare(CLONE_NEWNET) != 0) _exit(1);
        if (::write(answers[1], "n", 1) != 1) _exit(1);
        responder(commands[0], answers[1]);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    char byte;
    if (::read(answers[0], &byte, 1) != 1) die("the responder did not start");
    run("ip link set lo up && ip link add tlmva type veth peer name tlmvb && ip link set tlmvb netns " +
        std::to_string(pid) + " && ip addr add " + REQUESTER_ADDRESS + "/24 dev tlmva && ip link set tlmva up");
    if (::write(commands[1], "g", 1) != 1) die("the responder stopped");
    std::string line;
    for (char c; ::read(answers[0], &c, 1) == 1 && c != '\n';) line += c;
    auto space = line.find(' ');
    if (space == std::string::npos) die("the responder did not start its device");
    std::string responder_id = line.substr(0, space);
    auto responder_port = static_cast<std::uint16_t>(std::stoi(line.substr(space + 1)));

    iperf_pidfile = (std::filesystem::temp_directory_path() / ("tlm-bench-iperf3-" + std::to_string(pid))).string();
    run(in_responder(pid, std::string("iperf3 -s -D -B ") + RESPONDER_ADDRESS + " --pidfile " + iperf_pidfile));
    std::this_thread::sleep_for(300ms);
    {
        Device requester(REQUESTER_ADDRESS);
        model::Peer peer{.device_id = responder_id, .host = RESPONDER_ADDRESS, .port = responder_port};
        if (auto paired = network::connect_peer(requester.runtime(), peer); !paired) die("pairing: " + paired.error());
        measure(requester, pid, responder_id, true);
        measure(requester, pid, responder_id, false);
    }
    ::close(commands[1]);
    end_helpers();
    return 0;
}
