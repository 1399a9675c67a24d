// Speed-check commands on one device: what reaches the page before any check, with a
// check of another id, and the refusals that need no peer. No speed-check command emits.
#include <gtest/gtest.h>

#include "device.hpp"
#include "speed/state.hpp"

namespace {

using nlohmann::json;

// Before any check exists, speed_snapshot answers the text "null". Starting a check with an
// unknown id, or with this device's own id, is refused as not found. A missing field is refused
// with a message that names it.
TEST(SpeedCommands, AnswerTheRecordOrNullAndPassTheOperationsTexts) {
    lib_test::Device device;
    EXPECT_EQ(device.answer_text("speed_snapshot", json::object()), "null");
    EXPECT_EQ(device.error("start_speed_check", json{{"peerId", "someone"}}), "端末が見つかりません");
    EXPECT_EQ(device.error("start_speed_check", json{{"peerId", device.id()}}), "端末が見つかりません");
    EXPECT_NE(device.error("start_speed_check", json::object()).find("peerId"), std::string::npos);
    EXPECT_EQ(device.error("decide_speed_check", json{{"checkId", "c"}, {"decision", "canceled"}}), "測定が見つかりません");
    EXPECT_NE(device.error("decide_speed_check", json{{"checkId", "c"}}).find("decision"), std::string::npos);

    // Installs an incoming offer straight into the speed state, with its deadline 30 seconds
    // ahead.
    device.runtime->speed.lock()->current = speed::SpeedCheck{
        .check_id = "c", .peer_id = "p", .status = "offered", .phase = "waiting",
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
    // The record is written in declared field order, and its unset measurements and error are
    // written as null.
    EXPECT_EQ(device.answer_text("speed_snapshot", json::object()),
              R"({"checkId":"c","peerId":"p","outgoing":false,"status":"offered","phase":"waiting","upload":null,)"
              R"("download":null,"latencyMs":null,"localAddress":"","remoteAddress":"","timestamp":0,"error":null})");
    // Decisions are matched exactly, so "Accepted" is an invalid operation. An id other than the
    // current check's is not found, even while a check exists.
    EXPECT_EQ(device.error("decide_speed_check", json{{"checkId", "c"}, {"decision", "Accepted"}}), "不正な操作です");
    EXPECT_EQ(device.error("decide_speed_check", json{{"checkId", "d"}, {"decision", "accepted"}}), "測定が見つかりません");
    // Accepting and then cancelling each answer null and change the status the snapshot shows. A
    // second cancel of the ended check is refused.
    EXPECT_EQ(device.value("decide_speed_check", json{{"checkId", "c"}, {"decision", "accepted"}}), nullptr);
    EXPECT_EQ(device.value("speed_snapshot")["status"], "accepted");
    EXPECT_EQ(device.value("decide_speed_check", json{{"checkId", "c"}, {"decision", "canceled"}}), nullptr);
    EXPECT_EQ(device.value("speed_snapshot")["status"], "canceled");
    EXPECT_EQ(device.error("decide_speed_check", json{{"checkId", "c"}, {"decision", "canceled"}}), "測定は終了しています");
    // None of these commands emitted an event.
    EXPECT_EQ(device.events->events, 0);
}

}  // namespace
