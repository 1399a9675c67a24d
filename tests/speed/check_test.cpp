/*
 * Tests how a speed check ends. speed_snapshot expires an overdue offered check, and the cancel
 * functions end only active checks, closing the measuring socket each time. The fixture places a
 * check and one end of a Unix socket pair into the runtime's speed state and keeps the other end.
 * A read of zero bytes on that other end shows that the runtime's end was closed.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "model/runtime.hpp"
#include "speed/check.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class SpeedCheckEnd : public ::testing::Test {
protected:
    // A check with the given status whose measuring socket is one end of a pair; the test
    // keeps the other end to see it shut down.
    void set_check(std::string status, Clock::time_point deadline = Clock::now() + 30s) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer_end = platform::UniqueFd(ends[1]);
        // The state is changed under the speed lock, and the default deadline, evaluated on each
        // call, is 30 s after that call.
        auto state = runtime->speed.lock();
        state->current = speed::SpeedCheck{.check_id = "check", .peer_id = "peer", .status = std::move(status),
                                           .phase = "upload", .deadline = deadline};
        state->socket = platform::UniqueFd(ends[0]);
    }
    bool socket_closed() {
        char byte;
        // Both conditions are required: the runtime no longer holds a descriptor, and the kept end
        // sees end of stream, so the runtime's end really was closed.
        return !runtime->speed.lock()->socket.valid() && read(peer_end.get(), &byte, 1) == 0;
    }

    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    platform::UniqueFd peer_end;
};

TEST_F(SpeedCheckEnd, SnapshotIsEmptyBeforeTheFirstCheckAndExpiresAnOverdueOne) {
    // Before any check is set, the snapshot holds no value.
    EXPECT_FALSE(speed::speed_snapshot(*runtime));

    // A deadline equal to now already counts as overdue.
    set_check("offered", Clock::now());  // due exactly now
    auto check = speed::speed_snapshot(*runtime);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, "expired");
    EXPECT_EQ(check->error, "測定の待機・実行期限が切れました");
    EXPECT_EQ(check->phase, "upload");
    EXPECT_TRUE(socket_closed());

    set_check("running");
    EXPECT_EQ(speed::speed_snapshot(*runtime)->status, "running");
    set_check("failed", Clock::now() - 1s);  // ended checks do not expire
    EXPECT_EQ(speed::speed_snapshot(*runtime)->status, "failed");
}

TEST_F(SpeedCheckEnd, CancelsOnlyAnActiveCheckAndTheStopOneWhateverItsPeer) {
    struct Case {
        const char* status;
        const char* peer;
        bool canceled;
    };
    const Case for_peer[] = {{"offered", "peer", true},  {"accepted", "peer", true}, {"running", "peer", true},
                             {"running", "other", false}, {"completed", "peer", false}, {"failed", "peer", false}};
    for (const auto& c : for_peer) {
        // Every deadline is past, so the results show that cancellation wins over expiry. Only
        // offered, accepted and running checks of the matching peer are canceled.
        set_check(c.status, Clock::now() - 1s);  // overdue, yet canceled rather than expired
        speed::cancel_speed_check_for_peer(*runtime, c.peer);
        auto check = speed::speed_snapshot(*runtime);
        if (c.canceled) {
            EXPECT_EQ(check->status, "canceled") << c.status << " " << c.peer;
            EXPECT_EQ(check->error, "相手の登録が解除されました");
            EXPECT_TRUE(socket_closed());
        } else {
            EXPECT_NE(check->status, "canceled") << c.status << " " << c.peer;
        }
    }
    for (const char* status : {"offered", "accepted", "running"}) {
        set_check(status, Clock::now() - 1s);
        // Stopping cancels an active check whatever peer it belongs to.
        speed::cancel_speed_check_on_stop(*runtime);
        auto check = speed::speed_snapshot(*runtime);
        EXPECT_EQ(check->status, "canceled") << status;
        EXPECT_EQ(check->error, "通信が停止されました");
        EXPECT_TRUE(socket_closed());
    }
    set_check("rejected");
    speed::cancel_speed_check_on_stop(*runtime);
    EXPECT_EQ(speed::speed_snapshot(*runtime)->status, "rejected");
    // An ended check keeps its socket open.
    EXPECT_FALSE(socket_closed());
}

}  // namespace
