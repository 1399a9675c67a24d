// What hostile hosts cost the peer service. Prints
//   - what a forged discovery flood from many addresses of a test LAN costs a device while it
//     lasts and once it has ended: its entries, connection attempts and CPU, a new device that
//     announces itself afterwards, and the chats of a paired peer during a sustained flood,
//   - the CPU one accept loop uses while a connection waits that no descriptor is left for,
//   - the answer times of identity requests and chat deliveries from one host (127.0.0.2)
//     while another host (127.0.0.1) keeps 40 connections open that send their
//     identification line one byte every three seconds, and when those were closed,
//   - the chats of a paired peer answered at their first attempt, and the device's probes of
//     that peer, while eight other hosts keep 64 slow openings going for 60 s.
// Opens sockets and changes the namespace's routes: run it inside a network namespace
// of its own (scripts/netns-run.sh), as root there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices.hpp"
#include "discovery/discovery.hpp"
#include "discovery/packet.hpp"
#include "identity/public_identity.hpp"
#include "lan.hpp"
#include "network/service.hpp"
#include "network/connections.hpp"
#include "network/pairing_client.hpp"
#include "network/probing.hpp"
#include "network/requests.hpp"
#include "platform/crypto.hpp"
#include "storage/messages.hpp"
#include "storage/open.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

using bench::Device;
using bench::die;

// CPU share of one accept loop over `window`, measured in a child whose descriptor limit
// leaves nothing for the connection that waits on the listener.
double accept_loop_cpu_without_descriptors(const std::filesystem::path& root, std::chrono::seconds window) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) die("pipe");
    pid_t child = ::fork();
    if (child == 0) {
        auto runtime = storage::open(root / "config", root / "data");
        std::shared_ptr<model::Runtime> shared = runtime ? *runtime : nullptr;
        auto listener = platform::tcp_listen(0x7F000001, 0, 16);
        if (!listener || !platform::set_nonblocking(*listener, true) || !shared) std::_Exit(2);
        auto port = platform::local_address(*listener)->port;
        auto loop = network::start_accept_loop("127.0.0.1", std::move(*listener), shared);
        if (!loop) std::_Exit(2);
        // One descriptor is left, and the client's socket takes it.
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit lowered{};
        ::getrlimit(RLIMIT_NOFILE, &lowered);
        lowered.rlim_cur = static_cast<rlim_t>(lowest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(3);
        auto waiting = platform::tcp_connect(0x7F000001, port, std::chrono::seconds(1));
        if (!waiting) std::_Exit(3);
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(window);
        ::getrusage(RUSAGE_SELF, &after);
        network::stop_socket_loop(*loop);
        auto seconds = [](const rusage& u) {
            return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        double share = (seconds(after) - seconds(before)) / static_cast<double>(window.count());
        (void)!::write(pipe_fds[1], &share, sizeof share);
        std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    double share = -1;
    if (::read(pipe_fds[0], &share, sizeof share) != sizeof share) die("the measuring child failed");
    ::waitpid(child, nullptr, 0);
    return share;
}

void report(const char* what, std::vector<double> ms, std::size_t tried) {
    if (ms.empty()) {
        std::printf("%-36s answered 0/%zu\n", what, tried);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-36s answered %zu/%zu   p50 %8.2f ms   max %8.2f ms\n", what, ms.size(), tried, ms[ms.size() / 2],
                ms.back());
}

std::string message_status(model::Runtime& runtime, const std::string& peer_id, const std::string& message_id) {
    auto messages = storage::load_messages_before(runtime, peer_id, std::nullopt);
    if (!messages) return "absent";
    for (const auto& m : *messages)
        if (m.message_id == message_id) return m.status;
    return "absent";
}

// Identity requests every 250 ms and one chat delivery a second, for `window`.
void measure_answers(const char* phase, Device& a, Device& b, const model::Peer& target, std::chrono::seconds window) {
    std::vector<double> identity, chat;
    std::size_t identity_tried = 0, chat_tried = 0;
    auto end = Clock::now() + window;
    for (int round = 0; Clock::now() < end; ++round) {
        auto started = Clock::now();
        ++identity_tried;
        if (network::fetch_peer_identity("127.0.0.2", b.port)) identity.push_back(Ms(Clock::now() - started).count());
        if (round % 4 == 0) {
            ++chat_tried;
            model::ChatMessage message{platform::new_uuid_v4(), target.device_id, true, "こんにちは", model::now_secs(),
                                       "pending", 0};
            if (!storage::insert_message(*a.runtime, message)) die("insert");
            started = Clock::now();
            network::deliver_chat_message({message.message_id, target.device_id, message.text, a.runtime});
            if (message_status(*a.runtime, target.device_id, message.message_id) == "delivered")
                chat.push_back(Ms(Clock::now() - started).count());
        }
        std::this_thread::sleep_until(started + std::chrono::milliseconds(250));
    }
    std::printf("%s\n", phase);
    report("  identity request", identity, identity_tried);
    report("  chat delivery", chat, chat_tried);
}

// A connection to 127.0.0.1:port leaving from the loopback address source.
std::optional<platform::Socket> connect_from(const std::string& source, std::uint16_t port) {
    platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(platform::parse_ipv4(source).value());
    to.sin_addr.s_addr = htonl(0x7F000001);
    to.sin_port = htons(port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::nullopt;
    return socket;
}

// Eight hosts (127.0.0.10-17) keep eight connections each open to b, reopening each one as b
// closes it: four send the identification line one byte every four seconds, four send the
// pinned-TLS line at once and then their TLS client hello one byte every four seconds.
// Meanwhile a, paired with b from 127.0.0.2, sends one chat a second (one attempt each), and b
// probes its peers every second as its service tick does.
void slow_openings_from_eight_addresses(Device& a, Device& b, const model::Peer& target, std::chrono::seconds window) {
    const std::string line = "TLM_IDENTITY 1\n";
    const std::string handshake = std::string("TLM_TLS 1\n") + "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" +
                                  std::string(64, '\0');
    constexpr std::size_t HANDSHAKE_AT_ONCE = 21;  // the line and the first bytes of the hello
    struct SlowOpening {
        std::string source;
        bool in_handshake = false;
        std::optional<platform::Socket> socket;
        std::size_t sent = 0;
    };
    std::vector<SlowOpening> openings;
    for (int host = 0; host < 8; ++host)
        for (int i = 0; i < 8; ++i) openings.push_back({"127.0.0." + std::to_string(10 + host), i >= 4, std::nullopt, 0});
    std::size_t opened = 0;
    auto open = [&](SlowOpening& o) {
        o.socket = connect_from(o.source, b.port);
        o.sent = o.in_handshake ? HANDSHAKE_AT_ONCE : 1;
        const std::string& bytes = o.in_handshake ? handshake : line;
        if (o.socket) {
            ++opened;
            (void)platform::write_all(*o.socket, std::as_bytes(std::span(bytes.data(), o.sent)));
        }
    };
    std::atomic<bool> done{false};
    std::thread attack([&] {
        auto due = Clock::now() + std::chrono::seconds(4);
        while (!done) {
            bool dribble = Clock::now() >= due;
            if (dribble) due += std::chrono::seconds(4);
            for (auto& o : openings) {
                // Readable: closed by b, or its identity frame once a line is complete.
                if (!o.socket || platform::wait_readable(*o.socket, std::chrono::milliseconds(0))) {
                    open(o);
                } else if (dribble) {
                    const std::string& bytes = o.in_handshake ? handshake : line;
                    (void)platform::write_all(*o.socket, std::as_bytes(std::span(bytes.data() + o.sent++ % (bytes.size() - 1), 1)));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // b's probes of a, as the service tick starts them.
    const std::string a_id = a.runtime->identity.device_id;
    std::atomic<int> probes_started{0}, probes_answered{0};
    std::mutex answers_mutex;
    std::vector<Clock::time_point> answers;
    auto begin = Clock::now();
    std::thread tick([&] {
        network::ProbeRecords records;
        network::ProbeWork work = [&](model::Runtime& runtime, const model::Peer& peer) {
            if (peer.device_id != a_id) return;
            ++probes_started;
            if (network::peer_request(runtime, peer, nlohmann::json{{"type", "ping"}})) {
                ++probes_answered;
                std::lock_guard lock(answers_mutex);
                answers.push_back(Clock::now());
            }
        };
        b.runtime->running = true;
        while (!done) {
            network::schedule_probes(b.runtime, records, work);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    std::size_t tried = 0;
    std::vector<double> delivered;
    auto end = begin + window;
    while (Clock::now() < end) {
        auto started = Clock::now();
        ++tried;
        auto reply = network::peer_request(
            *a.runtime, target,
            nlohmann::json{{"type", "chat"}, {"messageId", platform::new_uuid_v4()}, {"text", "こんにちは"}});
        if (reply && reply->root().find_text("ack")) delivered.push_back(Ms(Clock::now() - started).count());
        std::this_thread::sleep_until(started + std::chrono::seconds(1));
    }
    done = true;
    attack.join();
    tick.join();

    double longest_gap = 0;
    auto previous = begin;
    for (auto at : answers) {
        longest_gap = std::max(longest_gap, std::chrono::duration<double>(at - previous).count());
        previous = at;
    }
    longest_gap = std::max(longest_gap, std::chrono::duration<double>(end - previous).count());
    std::printf("64 slow openings from 8 hosts for %lld s (%zu connections opened):\n",
                static_cast<long long>(window.count()), opened);
    report("  chat, first attempt", delivered, tried);
    std::printf("  %-34s %.1f %%\n", "chats delivered at once", tried ? 100.0 * delivered.size() / tried : 0.0);
    std::printf("  %-34s started %d, answered %d, longest %.1f s without an answer\n", "probes of the paired peer",
                probes_started.load(), probes_answered.load(), longest_gap);
}

// The discovery flood. Three hosts on one bridge: the attacked device (10.231.7.1) with its
// whole service, in a process of its own so that its CPU can be measured; a host with the
// paired peer (.2) and a device that appears after the flood (.3); the attacker, who owns
// .10-.179 (nothing listens there: probes are refused at once) and forges datagrams from
// .180-.249 as well, where no host answers (probes wait for their connect to fail).
namespace flood {

constexpr std::uint16_t SERVICE_PORT = model::DEFAULT_PORT;
constexpr unsigned OWNED_FIRST = 10, OWNED_LAST = 179, SILENT_LAST = 249;

platform::Ipv4 lan_address(unsigned host) { return *platform::parse_ipv4("10.231.7.0") + host; }
const platform::Ipv4 ATTACKED = lan_address(1);

// Named after the process that makes them; the processes it forks share the names.
const std::string HOST_PREFIX = "tlmflood" + std::to_string(::getpid()) + "-";
std::string host_name(char which) { return HOST_PREFIX + which; }

void enter(char which) {
    int fd = ::open(("/run/netns/" + host_name(which)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die("cannot enter host " + host_name(which));
    ::close(fd);
}

void make_lan() {
    bench::run("ip link add tlmflbr type bridge && ip link set tlmflbr up");
    for (char which : {'v', 'p', 'x'}) {
        std::string ns = host_name(which), end = std::string("tlmfl") + which;
        bench::run("ip netns add " + ns + " && ip link add " + end + " type veth peer name eth0 netns " + ns +
                   " && ip link set " + end + " master tlmflbr up && ip -n " + ns + " link set lo up && ip -n " + ns +
                   " link set eth0 up");
    }
    auto add = [](char which, unsigned host) {
        bench::run("ip -n " + host_name(which) + " addr add 10.231.7." + std::to_string(host) + "/24 brd + dev eth0");
    };
    add('v', 1);
    add('p', 2);
    add('p', 3);
    std::string batch = "/tmp/" + host_name('x') + ".batch";
    {
        std::ofstream out(batch);
        for (unsigned host = OWNED_FIRST; host <= OWNED_LAST; ++host)
            out << "addr add 10.231.7." << host << "/24 brd + dev eth0\n";
    }
    bench::run("ip -n " + host_name('x') + " -batch " + batch);
    std::filesystem::remove(batch);
}

void remove_lan() {
    for (char which : {'v', 'p', 'x'}) (void)std::system(("ip netns del " + host_name(which) + " 2>/dev/null").c_str());
    (void)std::system("ip link del tlmflbr 2>/dev/null");
}

// What the attacked device reports of itself.
struct Figures {
    double cpu_seconds = 0;
    std::uint64_t active_opens = 0;  // TCP connections it opened, since its host was made
    std::uint32_t entries = 0, unpaired = 0;
};

std::uint64_t active_opens() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Tcp:", 0) != 0) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number)
            if (name == "ActiveOpens") return std::stoull(number);
    }
    return 0;
}

// The attacked device's process: its service runs until the pipe closes; every byte read
// is answered with its figures.
[[noreturn]] void attacked_device(const std::filesystem::path& root, int commands, int answers) {
    enter('v');
    auto opened = storage::open(root / "config", root / "data");
    if (!opened) std::_Exit(2);
    std::shared_ptr<model::Runtime> runtime = *opened;
    if (!network::start_service(runtime)) std::_Exit(3);
    char command;
    while (::read(commands, &command, 1) == 1) {
        Figures figures;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        figures.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        figures.active_opens = active_opens();
        {
            auto peers = runtime->peers.lock();
            figures.entries = static_cast<std::uint32_t>(peers->size());
            for (const auto& [id, peer] : *peers) figures.unpaired += peer.trusted ? 0 : 1;
        }
        if (::write(answers, &figures, sizeof figures) != sizeof figures) break;
    }
    std::_Exit(0);
}

class AttackedDevice {
public:
    explicit AttackedDevice(const std::filesystem::path& root) {
        int commands[2], answers[2];
        if (::pipe(commands) != 0 || ::pipe(answers) != 0) die("pipe");
        child_ = ::fork();
        if (child_ < 0) die("fork");
        if (child_ == 0) {
            ::close(commands[1]);  // so that the parent's close ends it
            ::close(answers[0]);
            attacked_device(root, commands[0], answers[1]);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    ~AttackedDevice() {
        ::close(commands_);
        ::close(answers_);
        ::waitpid(child_, nullptr, 0);
    }
    Figures figures() {
        Figures figures;
        if (::write(commands_, "f", 1) != 1 || ::read(answers_, &figures, sizeof figures) != sizeof figures)
            die("the attacked device ended");
        return figures;
    }

private:
    pid_t child_ = -1;
    int commands_ = -1, answers_ = -1;
};

// The attacker's sockets, one per source address, the silent ones bound without owning it.
class Forger {
public:
    Forger() {
        for (unsigned host = OWNED_FIRST; host <= SILENT_LAST; ++host) {
            platform::Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            int on = 1;
            sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(lan_address(host))}, .sin_zero = {}};
            if (!socket || ::setsockopt(socket.fd(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0 ||
                ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                die("cannot forge from 10.231.7." + std::to_string(host));
            sockets_.push_back(std::move(socket));
        }
    }
    std::size_t sources() const { return sockets_.size(); }
    // One round: every source sends one "announce" with the next id of the cycle.
    void round(const std::vector<std::string>& ids, std::size_t& next) {
        for (const auto& socket : sockets_) {
            std::string datagram = discovery::write_packet({.app = std::string(discovery::PACKET_APP),
                                                            .version = 1,
                                                            .kind = "announce",
                                                            .device_id = ids[next++ % ids.size()],
                                                            .display_name = "偽の端末",
                                                            .presence = model::Presence::Online,
                                                            .port = SERVICE_PORT});
            (void)platform::udp_send(socket, std::as_bytes(std::span(datagram)), ATTACKED, SERVICE_PORT);
            ++sent;
        }
    }
    std::size_t sent = 0;

private:
    std::vector<platform::Socket> sockets_;
};

std::vector<std::string> new_ids(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(platform::new_uuid_v4());
    return ids;
}

// Rounds 1.05 s apart (every source keeps its one-second rule) until `rounds` are sent or
// `until` passes.
void send_rounds(Forger& forger, const std::vector<std::string>& ids, std::size_t& next, std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
        auto started = Clock::now();
        forger.round(ids, next);
        std::this_thread::sleep_until(started + std::chrono::milliseconds(1050));
    }
}

struct Sample {
    Clock::time_point at;
    Figures figures;
};

void print_row(const char* phase, double t, const Sample& from, const Sample& to, const char* extra = "") {
    double seconds = std::chrono::duration<double>(to.at - from.at).count();
    std::printf("  %-10s t=%5.0f s  entries %4u (unpaired %4u)  connection attempts %6.1f/s  CPU %5.1f %%%s\n", phase,
                t, to.figures.entries, to.figures.unpaired,
                static_cast<double>(to.figures.active_opens - from.figures.active_opens) / seconds,
                100 * (to.figures.cpu_seconds - from.figures.cpu_seconds) / seconds, extra);
}

void run(const std::filesystem::path& root) {
    remove_lan();
    make_lan();
    std::atexit(remove_lan);  // the hosts' names outlive this process unless removed: also after die()
    AttackedDevice attacked(root / "attacked");
    enter('p');  // this thread, and every thread it starts, is the paired peer's host
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the attacked service is up
    Device peer = bench::start_lan_device(root / "peer", "10.231.7.2");
    auto identity = network::fetch_peer_identity("10.231.7.1", SERVICE_PORT);
    if (!identity) die("the attacked device does not answer: " + identity.error());
    model::Peer target{.device_id = identity->device_id, .host = "10.231.7.1", .port = SERVICE_PORT};
    if (auto paired = network::connect_peer(*peer.runtime, target); !paired) die(paired.error());
    target = model::find_peer(*peer.runtime, target.device_id).value();

    std::unique_ptr<Forger> forger;
    std::thread([&] {
        enter('x');
        forger = std::make_unique<Forger>();
    }).join();
    std::printf("discovery flood from %zu addresses (%u where no host answers), attacked device 10.231.7.1:\n",
                forger->sources(), SILENT_LAST - OWNED_LAST);

    auto sample = [&] { return Sample{Clock::now(), attacked.figures()}; };
    Sample idle_start = sample();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    Sample idle_end = sample();
    print_row("idle", 0, idle_start, idle_end);

    // A 20 s burst of 1,200 ids; the sockets keep the attacker's host, so this thread may send.
    const auto ids = new_ids(1200);
    std::size_t next = 0;
    Sample burst_start = sample();
    send_rounds(*forger, ids, next, 19);
    Sample burst_end = sample();
    std::printf("  burst: %zu datagrams of %zu ids in %.1f s\n", forger->sent, ids.size(),
                std::chrono::duration<double>(burst_end.at - burst_start.at).count());
    print_row("burst", 0, burst_start, burst_end);

    // A device that appears after the flood announces itself every 10 s until it is paired.
    Device newcomer = bench::start_lan_device(root / "newcomer", "10.231.7.3");
    const model::LocalInterface newcomer_interface{
        .name = "eth0", .address = "10.231.7.3", .broadcast = "10.231.7.255", .netmask = "255.255.255.0"};
    std::optional<double> paired_after;
    auto ended = burst_end;
    auto previous = burst_end;
    for (int tick = 1; tick <= 18; ++tick) {
        auto due = ended.at + std::chrono::seconds(10 * tick);
        if (!paired_after) (void)discovery::send_packet(*newcomer.runtime, newcomer_interface, "announce", ATTACKED,
                                                        SERVICE_PORT);
        while (Clock::now() < due) {
            auto entry = model::find_peer(*newcomer.runtime, target.device_id);
            if (!paired_after && entry && entry->trusted)
                paired_after = std::chrono::duration<double>(Clock::now() - ended.at).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Sample now = sample();
        std::string extra = paired_after ? "  new device paired" : "  new device not paired";
        print_row("after", std::chrono::duration<double>(now.at - ended.at).count(), previous, now, extra.c_str());
        previous = now;
    }
    if (paired_after)
        std::printf("  new device announcing every 10 s after the flood: paired %.1f s after it ended\n", *paired_after);
    else
        std::printf("  new device announcing every 10 s after the flood: not paired within 180 s\n");

    // 1,000 ids announced again every 30 s for 90 s; the paired peer sends one chat a second.
    const std::vector<std::string> sustained(ids.begin(), ids.begin() + 1000);
    std::atomic<bool> flooding{true};
    std::thread wave([&] {
        std::size_t from = 0;
        auto started = Clock::now();
        for (int w = 0; w < 3 && flooding; ++w) {
            send_rounds(*forger, sustained, from, (sustained.size() + forger->sources() - 1) / forger->sources());
            std::this_thread::sleep_until(started + std::chrono::seconds(30 * (w + 1)));
        }
    });
    Sample sustained_start = sample();
    std::size_t tried = 0, first_attempt = 0;
    std::vector<double> answer_ms;
    auto end = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < end) {
        auto started = Clock::now();
        ++tried;
        std::string id = platform::new_uuid_v4();
        auto reply = network::peer_request(*peer.runtime, target, {{"messageId", id}, {"text", "こんにちは"}, {"type", "chat"}});
        if (reply && reply->root().find_text("ack") == id) {
            ++first_attempt;
            answer_ms.push_back(Ms(Clock::now() - started).count());
        }
        std::this_thread::sleep_until(started + std::chrono::seconds(1));
    }
    Sample sustained_end = sample();
    flooding = false;
    wave.join();
    print_row("sustained", 90, sustained_start, sustained_end);
    std::printf("  paired peer, one chat a second: %zu/%zu delivered on the first attempt (%.1f %%)\n", first_attempt,
                tried, 100.0 * static_cast<double>(first_attempt) / static_cast<double>(tried));
    report("  chat answer", answer_ms, tried);
    std::fflush(stdout);
    for (Device* device : {&peer, &newcomer}) bench::stop_listening(*device);
    forger.reset();
}

}  // namespace flood

// Runs the flood in a process of its own, forked while this one has no thread yet: it forks
// the attacked device in turn and moves its threads into the hosts of its test LAN.
void run_flood(const std::filesystem::path& root) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        flood::run(root);
        flood::remove_lan();
        std::fflush(stdout);
        std::_Exit(0);  // connection threads may still hold a Runtime
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the flood scenario failed");
}

}  // namespace

// With the argument "flood", only the discovery flood runs.
int main(int argc, char** argv) {
    const std::filesystem::path root = bench::temporary_root();
    run_flood(root / "flood");
    if (argc > 1 && std::string_view(argv[1]) == "flood") {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        return 0;
    }
    std::printf("accept loop, descriptors exhausted:  %.1f %% of a core\n",
                100 * accept_loop_cpu_without_descriptors(root / "cpu", std::chrono::seconds(2)));

    // Connections to 127.0.0.2 leave from 127.0.0.2: the requester is another host than the dribbler.
    if (std::system("ip route replace local 127.0.0.2 dev lo src 127.0.0.2 table local") != 0) die("ip route");
    Device a, b;
    // Both listen on every address of the namespace, so 127.0.0.1 and 127.0.0.2 reach them.
    bench::start(a, root / "a", 0);
    bench::start(b, root / "b", 0);
    const model::Peer target = bench::pair(a, b, "127.0.0.2");

    measure_answers("no dribblers:", a, b, target, std::chrono::seconds(3));

    const std::string line = "TLM_IDENTITY 1\n";
    struct Dribbler {
        platform::Socket socket;
        Clock::time_point opened;
        std::optional<Clock::duration> lived;
    };
    std::vector<Dribbler> dribblers;
    for (int i = 0; i < 40; ++i) {
        auto socket = platform::tcp_connect(0x7F000001, b.port, std::chrono::seconds(1));
        if (!socket) die(socket.error());
        (void)platform::write_all(*socket, std::as_bytes(std::span(line.data(), 1)));
        dribblers.push_back({std::move(*socket), Clock::now(), std::nullopt});
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        std::size_t next = 1;
        auto due = Clock::now() + std::chrono::seconds(3);
        while (!done) {
            for (auto& d : dribblers) {
                if (d.lived) continue;
                std::byte byte;
                if (platform::wait_readable(d.socket, std::chrono::milliseconds(0)) &&
                    ::recv(d.socket.fd(), &byte, 1, MSG_DONTWAIT) <= 0)
                    d.lived = Clock::now() - d.opened;
                else if (Clock::now() >= due)
                    (void)platform::write_all(d.socket, std::as_bytes(std::span(line.data() + next % (line.size() - 1), 1)));
            }
            if (Clock::now() >= due) {
                ++next;
                due += std::chrono::seconds(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    measure_answers("40 dribbling connections from 127.0.0.1:", a, b, target, std::chrono::seconds(15));
    done = true;
    dribble.join();

    std::size_t at_once = 0, after_deadline = 0, still_open = 0;
    double first = 1e9, last = 0;
    for (const auto& d : dribblers) {
        if (!d.lived) {
            ++still_open;
            continue;
        }
        double seconds = std::chrono::duration<double>(*d.lived).count();
        if (seconds < 1) {
            ++at_once;
        } else {
            ++after_deadline;
            first = std::min(first, seconds);
            last = std::max(last, seconds);
        }
    }
    std::printf("dribblers: %zu closed at once, %zu closed after %.2f-%.2f s, %zu still open after 15 s\n", at_once,
                after_deadline, after_deadline ? first : 0.0, last, still_open);

    dribblers.clear();
    slow_openings_from_eight_addresses(a, b, target, std::chrono::seconds(60));
    for (Device* device : {&a, &b}) bench::stop_listening(*device);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::fflush(stdout);
    std::_Exit(0);  // connection threads may still hold a Runtime
}
