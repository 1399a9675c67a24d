/*
 * Tests the runtime's helpers: exact peer lookup in the peer map, certificate lookup from the
 * database, state-change notification through the app handle, hex encoding and the clock. Each
 * test starts from memory_runtime, which holds one seeded peer.
 */
#include <gtest/gtest.h>

#include "model/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/runtime.hpp"

namespace {

std::shared_ptr<model::Runtime> memory_runtime() {
    auto runtime = test_support::make_runtime();
    (*runtime->peers.lock())["Ab"] = model::Peer{.device_id = "Ab", .display_name = "x"};
    return runtime;
}

TEST(Runtime, FindPeerComparesIdsByteForByte) {
    auto runtime = memory_runtime();
    EXPECT_EQ(model::find_peer(*runtime, "Ab")->display_name, "x");
    // "ab" differs from "Ab" only in case and is still not found.
    EXPECT_EQ(model::find_peer(*runtime, "ab").error(), "端末が見つかりません");
}

TEST(Runtime, PeerCertificateHidesEveryDatabaseFailure) {
    auto runtime = memory_runtime();
    {
        auto db = runtime->db.lock();
        // Row 'p' holds a blob of bytes 1 and 2; row 't' holds text in that column, which must
        // fail like a missing row.
        ASSERT_TRUE(db->execute_script("INSERT INTO peers VALUES('p','n','h',1,x'0102');"
                                       "INSERT INTO peers VALUES('t','n','h',1,'text');"));
    }
    EXPECT_EQ(*model::peer_certificate(*runtime, "p"), (model::Bytes{1, 2}));
    for (const char* id : {"unknown", "t"})
        EXPECT_EQ(model::peer_certificate(*runtime, id).error(), "端末との接続準備が完了していません") << id;
    // With the table gone the query itself fails, yet the caller sees the same message as for a
    // missing or malformed row.
    runtime->db.lock()->execute_script("DROP TABLE peers;");
    EXPECT_EQ(model::peer_certificate(*runtime, "p").error(), "端末との接続準備が完了していません");
}

TEST(Runtime, NotifyReachesTheHandleOnceItIsSet) {
    auto runtime = memory_runtime();
    model::notify_state_changed(*runtime);  // no handle yet: nothing happens
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    *runtime->app_handle.lock() = handle;
    model::notify_state_changed(*runtime);
    model::notify_state_changed(*runtime);
    // Only the two calls made after the handle was set are counted.
    EXPECT_EQ(handle->events, 2);
}

TEST(Runtime, HexAndClock) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
    // Each byte gives two lowercase digits: 0x00 gives "00", 0x0f gives "0f", 0xff gives "ff".
    EXPECT_EQ(model::hex_encode(bytes), "000fff");
    EXPECT_EQ(model::hex_encode({}), "");
    EXPECT_GT(model::now_secs(), 1'700'000'000u);
}

}  // namespace
