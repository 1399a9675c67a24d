// The sending device against a hand-written receiver that stalls the data phase.
#include <atomic>
#include <memory>
#include <vector>

#include "identity/public_identity.hpp"
#include "network/connections.hpp"
#include "network/pairing_server.hpp"
#include "platform/socket.hpp"
#include "transfer/pair.hpp"

namespace {

using namespace transfer_test;
using namespace std::chrono_literals;

// The second device's listener replaced by one that serves every request as the device
// does, except that it answers a "file" request {"ready": true} and then reads nothing more,
// keeping the connection open.
class StallingReceiver : public Pair {
protected:
    void SetUp() override {
        Pair::SetUp();
        ASSERT_TRUE(b.call("stop_service"));
        auto listener = platform::tcp_listen(0x7F000001, lib_test::test_port(1), 8);
        ASSERT_TRUE(listener) << listener.error();
        server = std::thread([this, listener = std::move(*listener)] {
            while (!stop.load()) {
                if (!platform::wait_readable(listener, 20ms)) continue;
                if (auto accepted = platform::tcp_accept(listener); accepted && *accepted) serve(std::move(**accepted));
            }
        });
    }
    void TearDown() override {
        stop.store(true);
        if (server.joinable()) server.join();
    }

    void serve(platform::Socket socket) {
        (void)platform::set_read_timeout(socket, 5s);
        (void)platform::set_write_timeout(socket, 5s);
        platform::PlainStream plain(std::move(socket));
        auto line = network::read_line(plain);
        if (line == "TLM_IDENTITY 1") {
            auto identity = identity::public_identity_fields(identity::public_identity(*b.runtime));
            (void)network::write_record_frame(plain, identity);
            return;
        }
        if (line != "TLM_AUTO_TLS 1") return;
        auto peer = network::accept_auto_tls(*b.runtime, std::move(plain));
        if (!peer) return;
        auto envelope = network::read_frame(peer->stream);
        if (!envelope) return;
        auto data = envelope->root().find("data").value_or(model::JsonNode{});
        if (data.find_text("type") == "file") {
            (void)network::write_frame(peer->stream, {{"ready", true}});
            stalled.push_back(std::make_unique<platform::TlsStream>(std::move(peer->stream)));
            return;
        }
        auto reply = network::dispatch_request(data, *b.runtime, peer->device_id, peer->stream);
        (void)network::write_frame(peer->stream, reply ? *reply : json{{"error", reply.error()}});
    }

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<platform::TlsStream>> stalled;  // touched by the server thread only
    std::thread server;
};

// The sender's write waits on the full connection; the cancel shuts it down, long before its
// 30 s time-out would end it.
TEST_F(StallingReceiver, ACancelEndsASendWhoseReceiverStoppedReading) {
    auto path = files / "big.bin";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 64u << 20);  // far more than the connection buffers
    auto id = offer({path});
    accept(id, save.path());
    // Sending, with a count that stands still (it moves every 200 ms while writes go out).
    std::optional<model::Transfer> last;
    auto moved = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        auto now = std::chrono::steady_clock::now();
        auto entry = entry_of(a, id);
        if (!entry || entry->transfer.status != "transferring" || !last || entry->transfer.bytes != last->bytes) {
            last = entry ? std::optional(entry->transfer) : std::nullopt;
            moved = now;
            return false;
        }
        return now - moved > 1s;
    })) << status_of(a, id);
    EXPECT_TRUE(holds_data_socket(a, id));
    ASSERT_TRUE(a.call("cancel_transfer", json{{"transferId", id}}));
    EXPECT_TRUE(eventually([&] { return entry_of(a, id)->transfer.error == "中止しました"; }, 5s))
        << entry_of(a, id)->transfer.error.value_or("(none)");
    EXPECT_EQ(status_of(a, id), "canceled");
    EXPECT_FALSE(holds_data_socket(a, id));
    EXPECT_TRUE(eventually([&] { return status_of(b, id) == "canceled"; }));  // the cancel notice
}

}  // namespace
