// What hostile hosts cost the peer service. Prints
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices.hpp"
#include "identity/public_identity.hpp"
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

}  // namespace

int main() {
    const std::filesystem::path root = bench::temporary_root();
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
