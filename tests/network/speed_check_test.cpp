// Speed checks between two devices over loopback: a whole check with both records compared,
// the rejection, expiry and cancel at every phase from either side, the refusals of
// "speed_run", and a peer that does not know speed checks.
#include <gtest/gtest.h>

#include <thread>

#include "identity/public_identity.hpp"
#include "network/devices.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "network/pairing_server.hpp"
#include "network/requests.hpp"
#include "speed/check.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"

using namespace std::chrono_literals;
using test_support::TestDevice;

namespace {

using Clock = std::chrono::steady_clock;

// Polls in 1 ms steps until the condition holds, returning false once the limit passes; the
// default limit is 5 s.
template <class Condition>
bool eventually(Condition condition, Clock::duration limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Snapshot of the device's current check. status_of and phase_of turn an absent check into an
// empty string, so comparisons against a real status simply fail.
std::optional<speed::SpeedCheck> check_of(TestDevice& device) { return speed::speed_snapshot(*device.runtime); }
std::string status_of(TestDevice& device) {
    auto check = check_of(device);
    return check ? check->status : "";
}
std::string phase_of(TestDevice& device) {
    auto check = check_of(device);
    return check ? check->phase : "";
}
// Measuring connections are registered under keys starting with speed:, so finding one shows that
// a driver still holds its connection.
bool has_speed_connection(TestDevice& device) {
    auto connections = device.runtime->connections.lock();
    return std::ranges::any_of(*connections, [](const auto& entry) { return entry.first.starts_with("speed:"); });
}

// A measuring run short enough for many checks per test.
void shorten(TestDevice& device) {
    auto state = device.runtime->speed.lock();
    state->timings.warmup = 300ms;
    state->timings.measurement = 400ms;
    state->timings.interval = 50ms;
    state->timings.status_poll_interval = 50ms;
}

class SpeedPair : public ::testing::Test {
protected:
    // Pairs a with b first, so every fixture test starts from a known peer.
    void SetUp() override { ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer())); }

    // a asks b; the id once b holds the offer.
    std::string start() {
        // Waits until b's current check carries the same id, i.e. the offer has arrived. An empty
        // id is returned when starting failed, so the test goes on to its own failures.
        auto id = speed::start_speed_check(a.runtime, b.id());
        EXPECT_TRUE(id) << id.error();
        EXPECT_TRUE(eventually([&] { return check_of(b) && check_of(b)->check_id == *id; }));
        return id.value_or("");
    }

    TestDevice a{"a"}, b{"b"};
};

TEST_F(SpeedPair, ApprovedCheckMeasuresBothWaysAndBothRecordsAgree) {
    auto id = start();
    // Before any decision, b holds an incoming offer from a, while a waits.
    auto offered = *check_of(b);
    EXPECT_EQ(offered.status, "offered");
    EXPECT_EQ(offered.peer_id, a.id());
    EXPECT_FALSE(offered.outgoing);
    EXPECT_EQ(check_of(a)->phase, "waiting");
    ASSERT_TRUE(speed::apply_speed_decision(*b.runtime, id, "accepted"));
    // 30 s leaves room for the unshortened timings; the metric checks below show that each
    // direction runs for at least 5 s.
    ASSERT_TRUE(eventually([&] { return status_of(a) == "completed" && status_of(b) == "completed"; }, 30s))
        << status_of(a) << " " << check_of(a)->error.value_or("") << " / " << status_of(b) << " "
        << check_of(b)->error.value_or("");

    auto mine = *check_of(a), theirs = *check_of(b);
    EXPECT_EQ(mine.check_id, id);
    EXPECT_EQ(theirs.check_id, id);
    EXPECT_EQ(mine.peer_id, b.id());
    EXPECT_TRUE(mine.outgoing);
    EXPECT_EQ(mine.phase, "download");
    EXPECT_EQ(theirs.phase, "download");
    EXPECT_EQ(mine.error, std::nullopt);
    EXPECT_EQ(theirs.error, std::nullopt);
    ASSERT_TRUE(mine.latency_ms);
    EXPECT_GE(*mine.latency_ms, 0);
    // Both sides report the same latency and metrics. Each side's local address is the other's
    // remote address, as two ends of one connection.
    EXPECT_EQ(mine.latency_ms, theirs.latency_ms);
    EXPECT_EQ(mine.upload, theirs.upload);
    EXPECT_EQ(mine.download, theirs.download);
    EXPECT_EQ(mine.local_address, theirs.remote_address);
    EXPECT_EQ(mine.remote_address, theirs.local_address);
    EXPECT_EQ(mine.remote_address, "127.0.0.1:" + std::to_string(b.port()));
    for (const auto& metric : {*mine.upload, *mine.download}) {
        EXPECT_TRUE(metric.complete);
        EXPECT_GE(metric.seconds, 5.0);
        EXPECT_LT(metric.seconds, 6.0);  // 5 s on the sender's clock, then the last block
        EXPECT_GT(std::stoull(metric.bytes), 0u);
        EXPECT_GT(metric.average_mbps, 0);
    }
    // Each side's measuring connection leaves the registry as its driver returns, just after
    // the status it set.
    EXPECT_TRUE(eventually([&] { return !has_speed_connection(a); }));
    EXPECT_TRUE(eventually([&] { return !has_speed_connection(b); }));
    // The ended check answers its final status until the next one replaces it.
    auto status = network::peer_request(*a.runtime, b.as_peer(), {{"checkId", id}, {"type", "speed_status"}});
    ASSERT_TRUE(status) << status.error();
    // The status reply holds only the status field.
    EXPECT_EQ(model::json_value_from_node(status->root()), (nlohmann::json{{"status", "completed"}}));
}

TEST_F(SpeedPair, RejectionAndExpiryReachTheRequester) {
    auto id = start();
    // A rejection reaches a with no error and leaves it in the waiting phase.
    ASSERT_TRUE(speed::apply_speed_decision(*b.runtime, id, "rejected"));
    ASSERT_TRUE(eventually([&] { return status_of(a) == "rejected"; }));
    EXPECT_EQ(check_of(a)->error, std::nullopt);
    EXPECT_EQ(check_of(a)->phase, "waiting");

    // Nobody decides: each side runs out of its own offer time.
    for (auto* device : {&a, &b}) device->runtime->speed.lock()->timings.offer_lifetime = 300ms;
    // start waits only until the offer reaches b; with 300 ms lifetimes, both sides then expire
    // without any decision.
    start();
    ASSERT_TRUE(eventually([&] { return status_of(a) == "expired" && status_of(b) == "expired"; }));
    EXPECT_EQ(check_of(a)->error, "測定の待機・実行期限が切れました");
    std::this_thread::sleep_for(300ms);  // the driver stops without changing the ending
    EXPECT_EQ(status_of(a), "expired");
}

TEST(SpeedCancel, EitherSideEndsBothChecksWithinASecondAtEveryPhase) {
    const char* phases[] = {"waiting", "accepted", "uploadWarmup", "upload", "downloadWarmup", "download"};
    // Twelve runs in all: each of six phases canceled by the requester, then by the responder.
    // Each run uses fresh devices, so no state carries between runs.
    for (bool by_requester : {true, false}) {
        for (const char* phase : phases) {
            SCOPED_TRACE(std::string(by_requester ? "requester " : "responder ") + phase);
            TestDevice a("a"), b("b");
            ASSERT_TRUE(network::connect_peer(*a.runtime, b.as_peer()));
            shorten(a);
            shorten(b);
            auto id = speed::start_speed_check(a.runtime, b.id()).value();
            ASSERT_TRUE(eventually([&] { return status_of(b) == "offered"; }));
            TestDevice& canceler = by_requester ? a : b;
            // A waiting check is canceled before any decision, and an accepted one right after the
            // decision. Later phases first wait until the canceler itself reports that phase.
            if (std::string_view(phase) != "waiting") {
                ASSERT_TRUE(speed::apply_speed_decision(*b.runtime, id, "accepted"));
                if (std::string_view(phase) != "accepted") {
                    ASSERT_TRUE(eventually([&] { return phase_of(canceler) == phase; }));
                }
            }
            // The one-second bound covers both sides reaching canceled, measured from just before
            // the cancel call.
            auto canceled = Clock::now();
            ASSERT_TRUE(speed::cancel_speed_check(canceler.runtime, id));
            EXPECT_TRUE(eventually([&] { return status_of(a) == "canceled" && status_of(b) == "canceled"; }, 1s))
                << status_of(a) << " / " << status_of(b);
            EXPECT_LT(Clock::now() - canceled, 1s);
            // The canceler's own record carries no error.
            EXPECT_EQ(check_of(canceler)->error, std::nullopt);
            std::this_thread::sleep_for(100ms);  // the drivers stop without changing the ending
            EXPECT_EQ(status_of(a), "canceled");
            EXPECT_EQ(status_of(b), "canceled");
        }
    }
}

// One "speed_run" envelope from `from` to `to`: the first reply frame.
Result<nlohmann::json> speed_run(TestDevice& from, TestDevice& to, nlohmann::json data,
                                 std::optional<platform::TlsStream>* keep = nullptr) {
    // TRY returns early on a failed connect or write. A failed read is returned only after the
    // stream has gone to keep, so the caller can still use the connection.
    auto stream = TRY(network::connect_peer(*from.runtime, to.as_peer()));
    // The envelope wraps the request under data, together with the sender's device id and version
    // 1.
    TRY(network::write_frame(stream, {{"data", std::move(data)}, {"deviceId", from.id()}, {"version", 1}}));
    auto reply = network::read_frame(stream);
    if (keep) keep->emplace(std::move(stream));
    if (!reply) return fail(reply.error());
    return model::json_value_from_node(reply->root());
}

TEST_F(SpeedPair, SpeedRunIsAdmittedOnceForTheAcceptedCheckOfItsPeer) {
    const std::string id = "2b5e7c1d-3f4a-4b6c-8d9e-0f1a2b3c4d5e";
    TestDevice c("c");
    // c is paired with b as well, so its refusal comes from the check's peer, not from pairing.
    ASSERT_TRUE(network::connect_peer(*c.runtime, b.as_peer()));
    auto run = [&](TestDevice& from, nlohmann::json data) {
        auto reply = speed_run(from, b, std::move(data));
        return reply ? reply->dump() : reply.error();
    };
    // Writes b's current check directly, bypassing the offer flow; the deadline defaults to 15 s
    // ahead.
    auto put = [&](std::string status, bool outgoing, Clock::time_point deadline = Clock::now() + 15s) {
        b.runtime->speed.lock()->current = speed::SpeedCheck{.check_id = id, .peer_id = a.id(), .outgoing = outgoing,
                                                             .status = std::move(status), .phase = "waiting",
                                                             .deadline = deadline};
    };
    const nlohmann::json data{{"checkId", id}, {"type", "speed_run"}};
    // With no current check on b, the request is answered unknown_check.
    EXPECT_EQ(run(a, data), R"({"error":"unknown_check"})");
    put("accepted", false);
    // A request without checkId gets its own error, even while a matching check exists.
    EXPECT_EQ(run(a, {{"type", "speed_run"}}), R"({"error":"check_id_missing"})");
    // The refusals below share one text: wrong peer, wrong id, b's own outgoing check, a check
    // still offered, and a check past its deadline.
    EXPECT_EQ(run(c, data), R"({"error":"測定が承認されていません"})");
    EXPECT_EQ(run(a, {{"checkId", "3b5e7c1d-3f4a-4b6c-8d9e-0f1a2b3c4d5e"}, {"type", "speed_run"}}),
              R"({"error":"測定が承認されていません"})");
    EXPECT_EQ(status_of(b), "accepted");
    put("accepted", true);
    EXPECT_EQ(run(a, data), R"({"error":"測定が承認されていません"})");
    put("offered", false);
    EXPECT_EQ(run(a, data), R"({"error":"測定が承認されていません"})");
    put("accepted", false, Clock::now());  // its 15 s have run out
    EXPECT_EQ(run(a, data), R"({"error":"測定が承認されていません"})");
    // The refusal for a passed deadline also marks b's check expired.
    EXPECT_EQ(status_of(b), "expired");

    put("accepted", false);
    std::optional<platform::TlsStream> first;
    auto ready = speed_run(a, b, data, &first);
    ASSERT_TRUE(ready) << ready.error();
    // The admitted run answers ready and moves b to running, in the latency phase.
    EXPECT_EQ(*ready, (nlohmann::json{{"ready", true}}));
    EXPECT_EQ(status_of(b), "running");
    EXPECT_EQ(phase_of(b), "latency");
    // A second run for the same check is refused while the first one holds it, and b keeps
    // running.
    EXPECT_EQ(run(a, data), R"({"error":"測定が承認されていません"})");
    EXPECT_EQ(status_of(b), "running");
    // A wrong probe fails the responder's check, whose ending shuts the connection down: the
    // asker gets no echo.
    ASSERT_TRUE(network::write_frame(*first, 3));
    auto echo = network::read_frame(*first);
    // Either no frame arrives, or the frame is not an echo of 3.
    EXPECT_FALSE(echo && model::json_value_from_node(echo->root()) == 3);
    EXPECT_EQ(check_of(b)->status, "failed");
    EXPECT_EQ(check_of(b)->error, "応答時間の測定で通信に失敗しました: 不正な測定要求です");
    EXPECT_TRUE(eventually([&] { return !has_speed_connection(b); }));
}

// A paired device whose peer service predates speed checks: every request is unsupported.
class OlderPeer {
public:
    // Listens on an ephemeral loopback port, stores that port in the opened runtime's settings,
    // then serves on a thread until destruction.
    OlderPeer() {
        auto listener = platform::tcp_listen(platform::parse_ipv4("127.0.0.1").value(), 0, 16);
        port_ = platform::local_address(*listener)->port;
        opened_.runtime->settings.lock()->port = port_;
        thread_ = std::thread([this, listener = std::move(*listener)] { serve(listener); });
    }
    ~OlderPeer() {
        // Setting stop_ before join ends the accept loop within one 20 ms wait.
        stop_ = true;
        thread_.join();
    }
    model::Peer as_peer() const {
        return model::Peer{.device_id = opened_.runtime->identity.device_id, .host = "127.0.0.1", .port = port_};
    }

private:
    // Answers the identity line with its public identity. After an automatic TLS handshake, it
    // answers the first frame with unsupported_request; any other line is dropped. Each accepted
    // socket gets a 2 s read timeout, so a silent client cannot stall the loop.
    void serve(const platform::Socket& listener) {
        while (!stop_) {
            if (!platform::wait_readable(listener, 20ms)) continue;
            auto accepted = platform::tcp_accept(listener);
            if (!accepted || !*accepted || !platform::set_read_timeout(**accepted, 2s)) continue;
            platform::PlainStream plain(std::move(**accepted));
            auto line = network::read_line(plain);
            if (line && *line == "TLM_IDENTITY 1") {
                auto identity = identity::public_identity(*opened_.runtime);
                (void)network::write_record_frame(plain, identity::public_identity_fields(identity));
            } else if (line && *line == "TLM_AUTO_TLS 1") {
                auto peer = network::accept_auto_tls(*opened_.runtime, std::move(plain));
                if (peer && network::read_frame(peer->stream))
                    (void)network::write_frame(peer->stream, {{"error", "unsupported_request"}});
            }
        }
    }

    // Supplies the identity and the runtime that the served handshakes use.
    test_support::OpenedRuntime opened_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SpeedOffer, APeerWithoutSpeedChecksFailsTheCheckWithItsOwnText) {
    TestDevice a("a");
    OlderPeer older;
    ASSERT_TRUE(network::connect_peer(*a.runtime, older.as_peer()));
    // Starting still succeeds. The failure arrives once the peer answers unsupported_request, and
    // a's error then carries a text specific to that case.
    ASSERT_TRUE(speed::start_speed_check(a.runtime, older.as_peer().device_id));
    ASSERT_TRUE(eventually([&] { return status_of(a) == "failed"; }));
    EXPECT_EQ(check_of(a)->error, "承認状態の確認で通信に失敗しました: 相手のアプリは速度チェックに未対応です。更新してください");
}

}  // namespace
