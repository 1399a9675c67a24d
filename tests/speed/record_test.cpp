// The speed-check record: its status and phase machine, the figures it takes, the decisions,
// its creation beside transfers, its JSON form and the peer requests on one device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/json.hpp"
#include "model/runtime.hpp"
#include "speed/check.hpp"
#include "speed/requests.hpp"
#include "speed/run.hpp"
#include "speed/stream.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The check and peer ids shared by every fixture case; ID has the hyphenated UUID form, and the
// creation test shows that a text such as "not-a-uuid" is refused.
constexpr const char* ID = "0b6f3c52-8a41-4d7e-9f10-2c3d4e5f6a7b";
constexpr const char* PEER = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
// These non-finite values feed the metric validation and interval target tables, where they must
// be refused or bounded.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Each test writes the runtime's single current-check slot directly through put, without going
// through creation, so any setter can be tried against any status and phase; current() returns a
// copy taken under the lock, so later writes never change a check already read.
class SpeedRecord : public ::testing::Test {
protected:
    // put replaces whatever the slot holds. Default arguments are evaluated at each call, so the
    // default deadline lies 30 s after that call and the check is not overdue unless a case passes
    // an earlier deadline.
    void put(std::string status, bool outgoing = false, std::string phase = "waiting",
             Clock::time_point deadline = Clock::now() + 30s) {
        runtime->speed.lock()->current = speed::SpeedCheck{.check_id = ID, .peer_id = PEER, .outgoing = outgoing,
                                                           .status = std::move(status), .phase = std::move(phase),
                                                           .deadline = deadline};
    }
    // This dereferences the optional, so call it only after put or a successful creation has
    // filled the slot.
    speed::SpeedCheck current() { return *runtime->speed.lock()->current; }
    // Success maps to "" so each case compares one expected text, with the empty string meaning
    // the call worked.
    std::string error_of(const Status& status) { return status ? "" : status.error(); }

    // A fresh runtime per test, so the speed slot and the transfer map start empty.
    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
};

TEST_F(SpeedRecord, SettersActOnlyOnTheNamedActiveCheck) {
    // The same figure goes in as upload and as download, which lets the two be compared with each
    // other below.
    const speed::Metric figure{.bytes = "100", .seconds = 1, .current_mbps = 2, .average_mbps = 3};
    struct Case {
        const char* status;
        const char* id;
        bool overdue;
        const char* error;
    };
    const Case cases[] = {
        {"offered", ID, false, ""},
        {"accepted", ID, false, ""},
        {"running", ID, false, ""},
        {"running", "another", false, "測定が見つかりません"},
        {"running", ID, true, "測定は終了しています"},  // expires on the look
        {"completed", ID, false, "測定は終了しています"},
        {"rejected", ID, false, "測定は終了しています"},
        {"canceled", ID, false, "測定は終了しています"},
        {"expired", ID, false, "測定は終了しています"},
        {"failed", ID, false, "測定は終了しています"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.id + (c.overdue ? " overdue" : ""));
        // A deadline equal to the moment of the put is already past when the setter reads the
        // clock, so such a running check turns expired on its first lookup.
        auto deadline = c.overdue ? Clock::now() : Clock::now() + 30s;
        // The check starts outgoing and in "latency", so a phase change made by a successful
        // setter is visible.
        put(c.status, true, "latency", deadline);
        EXPECT_EQ(error_of(speed::ensure_speed_check_active(*runtime, c.id)), c.error);
        // The first flag picks upload over download and the second picks warm-up, so (false, true)
        // gives "downloadWarmup", as the phase table in the next test shows.
        EXPECT_EQ(error_of(speed::set_speed_phase(*runtime, c.id, false, true)), c.error);
        EXPECT_EQ(error_of(speed::store_speed_latency(*runtime, c.id, 2.5)), c.error);
        // true stores the figure as upload and false stores it as download.
        EXPECT_EQ(error_of(speed::store_speed_metric(*runtime, c.id, true, figure)), c.error);
        EXPECT_EQ(error_of(speed::store_speed_metric(*runtime, c.id, false, figure)), c.error);
        // In this table every setter either acts or fails with the case's one error, so a refused
        // case leaves the phase, latency and both figures untouched.
        bool changed = std::string(c.error).empty();
        auto check = current();
        EXPECT_EQ(check.phase, changed ? "downloadWarmup" : "latency");
        EXPECT_EQ(check.latency_ms, changed ? std::optional(2.5) : std::nullopt);
        EXPECT_EQ(check.upload, changed ? std::optional(figure) : std::nullopt);
        EXPECT_EQ(check.download, check.upload);
        // Status changes only in the overdue case, where the lookup itself writes "expired"; an
        // ended status is never rewritten by a refused setter.
        EXPECT_EQ(check.status, c.overdue ? "expired" : c.status);

        // Completion passes through the same gate as the setters. After it succeeds the status is
        // "completed" with no error, and a second completion is refused because the check has now
        // ended.
        EXPECT_EQ(error_of(speed::complete_speed_check(*runtime, c.id)), c.error);
        if (changed) {
            EXPECT_EQ(current().status, "completed");
            EXPECT_EQ(current().error, std::nullopt);
            EXPECT_EQ(error_of(speed::complete_speed_check(*runtime, c.id)), "測定は終了しています");
        }
    }
}

TEST_F(SpeedRecord, PhasesAndFailureLabels) {
    // Each pair is (upload, warm-up), and it lines up by index with the phase name expected below.
    const std::pair<bool, bool> directions[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    const char* phases[] = {"uploadWarmup", "upload", "downloadWarmup", "download"};
    put("running");
    // Each call overwrites the phase set by the call before it, even though the check stays
    // "running" throughout.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(speed::set_speed_phase(*runtime, ID, directions[i].first, directions[i].second));
        EXPECT_EQ(current().phase, phases[i]);
    }
    // Each phase has a label that is put in front of the failure text; a phase outside the list,
    // such as "other", gets the generic label.
    const std::pair<const char*, const char*> labels[] = {
        {"waiting", "承認状態の確認"},          {"connecting", "測定接続の準備"},
        {"latency", "応答時間の測定"},          {"uploadWarmup", "依頼元から相手への準備通信"},
        {"upload", "依頼元から相手への速度測定"}, {"downloadWarmup", "相手から依頼元への準備通信"},
        {"download", "相手から依頼元への速度測定"}, {"other", "速度チェック"},
    };
    for (const auto& [phase, label] : labels) {
        // An incoming "accepted" check is used, so a failure is shown to be recorded before the
        // check is running.
        put("accepted", false, phase);
        speed::fail_speed_check(*runtime, ID, "boom");
        EXPECT_EQ(current().status, "failed");
        // The error is the label, a fixed suffix, ": " and the reason. For example, phase
        // "latency" with reason "boom" gives "応答時間の測定で通信に失敗しました: boom".
        EXPECT_EQ(current().error, std::string(label) + "で通信に失敗しました: boom");
        EXPECT_EQ(current().phase, phase);  // an ending keeps the phase
    }
    // A check that ended already keeps its status and error; another id changes nothing.
    put("running");
    // Stopping cancels the running check with the stop text; the later failure call must leave
    // that status and error in place.
    speed::cancel_speed_check_on_stop(*runtime);
    speed::fail_speed_check(*runtime, ID, "late");
    EXPECT_EQ(current().status, "canceled");
    EXPECT_EQ(current().error, "通信が停止されました");
    put("running");
    // A failure aimed at another id is ignored, and the call returns nothing for the test to
    // check.
    speed::fail_speed_check(*runtime, "another", "late");
    EXPECT_EQ(current().status, "running");
}

TEST_F(SpeedRecord, MetricFiguresAreCheckedBeforeTheCheck) {
    struct Case {
        const char* bytes;
        double seconds, current, average;
        bool valid;
    };
    // bytes must be decimal digits with at most one leading "+" and must fit in 64 bits:
    // 18446744073709551615 passes and one more is refused. seconds and both rates must be finite
    // and not negative; -0.0 passes because it compares equal to zero, and 1e300 passes because it
    // is finite.
    const Case cases[] = {
        {"0", 0, 0, 0, true},
        {"+42", 1, 1, 1, true},
        {"18446744073709551615", -0.0, 1e300, 1, true},
        {"18446744073709551616", 1, 1, 1, false},
        {"", 1, 1, 1, false},
        {"+", 1, 1, 1, false},
        {"-1", 1, 1, 1, false},
        {"++1", 1, 1, 1, false},
        {"1 ", 1, 1, 1, false},
        {"1.0", 1, 1, 1, false},
        {"1", -1, 1, 1, false},
        {"1", NaN, 1, 1, false},
        {"1", 1, INF, 1, false},
        {"1", 1, 1, -INF, false},
        {"1", 1, -0.5, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        put("running");
        speed::Metric metric{.bytes = c.bytes, .seconds = c.seconds, .current_mbps = c.current, .average_mbps = c.average};
        // A refused figure stores nothing, so the upload stays empty.
        EXPECT_EQ(error_of(speed::store_speed_metric(*runtime, ID, true, metric)), c.valid ? "" : "測定結果が不正です");
        EXPECT_EQ(current().upload.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(current().upload->bytes, c.bytes);  // kept as written, "+" included
        } else {
            // The figure is refused before the check is looked at.
            EXPECT_EQ(error_of(speed::store_speed_metric(*runtime, "another", true, metric)), "測定結果が不正です");
        }
    }
}

TEST_F(SpeedRecord, DecisionsByStatusAndDirection) {
    struct Case {
        const char* status;
        bool outgoing;
        const char* decision;
        const char* error;
        const char* after;
    };
    // An incoming offered check may be accepted, rejected or canceled. The outgoing side may only
    // cancel. An accepted check cannot be accepted again, and an ended check refuses everything.
    // Decisions must match the exact lowercase words, so "Accepted", "cancel" and "" are invalid
    // operations.
    const Case cases[] = {
        {"offered", false, "accepted", "", "accepted"},
        {"offered", false, "rejected", "", "rejected"},
        {"offered", false, "canceled", "", "canceled"},
        {"offered", true, "accepted", "承認・拒否できる状態ではありません", "offered"},
        {"offered", true, "rejected", "承認・拒否できる状態ではありません", "offered"},
        {"offered", true, "canceled", "", "canceled"},
        {"accepted", false, "accepted", "承認・拒否できる状態ではありません", "accepted"},
        {"running", true, "canceled", "", "canceled"},
        {"completed", false, "canceled", "測定は終了しています", "completed"},
        {"offered", false, "Accepted", "不正な操作です", "offered"},
        {"offered", false, "cancel", "不正な操作です", "offered"},
        {"offered", false, "", "不正な操作です", "offered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.outgoing ? " outgoing " : " incoming ") + c.decision);
        put(c.status, c.outgoing);
        // The clock is read before the call, so the deadline bound below allows for the time the
        // call takes.
        auto before = Clock::now();
        EXPECT_EQ(error_of(speed::apply_speed_decision(*runtime, ID, c.decision)), c.error);
        auto check = current();
        EXPECT_EQ(check.status, c.after);
        // No decision in this table touches the phase or sets an error, not even a cancel.
        EXPECT_EQ(check.phase, "waiting");
        EXPECT_EQ(check.error, std::nullopt);
        if (std::string(c.decision) == "accepted" && std::string(c.error).empty()) {
            // After an accept, the deadline lies at least 15 s past the moment before the
            // decision.
            EXPECT_GE(check.deadline, before + 15s);
        }
    }
    // A deadline 1 ms in the past makes the lookup mark the check expired, so even an accept is
    // answered with the ended error.
    put("offered", false, "waiting", Clock::now() - 1ms);  // past its 30 s
    EXPECT_EQ(error_of(speed::apply_speed_decision(*runtime, ID, "accepted")), "測定は終了しています");
    EXPECT_EQ(current().status, "expired");
    EXPECT_EQ(error_of(speed::apply_speed_decision(*runtime, "another", "accepted")), "測定が見つかりません");
    // cancel_speed_check takes the shared runtime pointer. An unknown id gets "not found", and ID,
    // now expired, gets the ended error.
    EXPECT_EQ(error_of(speed::cancel_speed_check(runtime, "another")), "測定が見つかりません");
    EXPECT_EQ(error_of(speed::cancel_speed_check(runtime, ID)), "測定は終了しています");
}

TEST_F(SpeedRecord, CreationRefusesSelfBadIdsActiveChecksAndTransfersUnderWay) {
    // Picking one's own device is refused before anything is stored.
    EXPECT_EQ(error_of(speed::create_speed_check(*runtime, test_support::OWN_DEVICE_ID, ID, true)),
              "別の端末を選んでください");
    // A malformed id is refused and the slot stays empty.
    EXPECT_FALSE(speed::create_speed_check(*runtime, PEER, "not-a-uuid", true));
    EXPECT_FALSE(runtime->speed.lock()->current);

    // Another text form of a UUID is kept exactly as received.
    const std::string upper = "0B6F3C528A414D7E9F102C3D4E5F6A7B";
    auto before = Clock::now();
    // false makes the new check incoming; it starts as "offered" in "waiting".
    ASSERT_TRUE(speed::create_speed_check(*runtime, PEER, upper, false));
    auto check = current();
    EXPECT_EQ(check.check_id, upper);
    EXPECT_EQ(check.status, "offered");
    EXPECT_EQ(check.phase, "waiting");
    EXPECT_FALSE(check.outgoing);
    // The new check gets 30 s from creation and a nonzero timestamp.
    EXPECT_GE(check.deadline, before + 30s);
    EXPECT_GT(check.timestamp, 0u);
    // While this offered check is active, a second creation is refused with the same text that
    // refuses file transfers.
    EXPECT_EQ(error_of(speed::create_speed_check(*runtime, PEER, ID, true)),
              "速度チェックが終了してからファイル転送を開始してください");

    struct Case {
        const char* status;
        bool outgoing;
        bool blocks;
    };
    // A transfer blocks a check while it is preparing, accepted or transferring in either
    // direction, or offered as outgoing. An incoming offer and ended transfers do not block.
    const Case transfers[] = {
        {"preparing", true, true},    {"accepted", false, true},  {"accepted", true, true},
        {"transferring", false, true}, {"transferring", true, true}, {"offered", true, true},
        {"offered", false, false},     {"completed", true, false}, {"failed", false, false},
    };
    for (const auto& c : transfers) {
        SCOPED_TRACE(std::string(c.status) + (c.outgoing ? " outgoing" : " incoming"));
        // A completed check fills the slot, so only the transfer can refuse the creation; a
        // successful creation replaces it with a new offered check.
        put("completed");
        {
            // The transfer map is locked only in this inner scope, so the guard is gone before
            // create_speed_check runs.
            auto entries = runtime->transfers.lock();
            entries->clear();
            // operator[] creates the entry "t" with default fields; only its status and direction
            // are set.
            auto& entry = (*entries)["t"];
            entry.transfer.status = c.status;
            entry.transfer.outgoing = c.outgoing;
        }
        EXPECT_EQ(error_of(speed::create_speed_check(*runtime, PEER, ID, true)),
                  c.blocks ? "ファイル転送が終了してから測定してください" : "");
        EXPECT_EQ(current().status, c.blocks ? "completed" : "offered");
    }
}

TEST_F(SpeedRecord, TransfersAreRefusedWhileACheckIsActive) {
    for (const char* status : {"offered", "accepted", "running"}) {
        put(status);
        // On success the call returns a value that gives access to the speed state, as the
        // dereference below shows; on failure it carries the error text.
        auto held = speed::require_no_active_speed_check(*runtime);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), "速度チェックが終了してからファイル転送を開始してください");
    }
    // A deadline equal to now makes the running check overdue: the gate marks it expired, no
    // longer sees it as active, and passes.
    put("running", false, "upload", Clock::now());  // overdue: expires, then passes
    auto held = speed::require_no_active_speed_check(*runtime);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->current->status, "expired");
}

TEST_F(SpeedRecord, PeerRequestsAnswerOnlyTheCheckOfTheirSender) {
    using nlohmann::json;
    // Wraps the JSON in a document and passes its root to the handler with the given sender id;
    // the result is either a JSON answer or an error text.
    auto request = [&](const std::string& sender, json data) {
        auto document = model::json_document_from_value(data);
        return speed::handle_speed_request(*runtime, sender, document->root());
    };
    // A missing or non-string checkId gives "check_id_missing", and a status request for a check
    // that is not stored gives "unknown_check".
    EXPECT_EQ(request(PEER, {{"type", "speed_status"}}).error(), "check_id_missing");
    EXPECT_EQ(request(PEER, {{"type", "speed_offer"}, {"checkId", 5}}).error(), "check_id_missing");
    EXPECT_EQ(request(PEER, {{"type", "speed_status"}, {"checkId", ID}}).error(), "unknown_check");

    // An offer creates an incoming offered check bound to its sender and answers {"supported":
    // true}.
    EXPECT_EQ(*request(PEER, {{"type", "speed_offer"}, {"checkId", ID}}), (json{{"supported", true}}));
    EXPECT_FALSE(current().outgoing);
    EXPECT_EQ(current().peer_id, PEER);
    // Another sender, or another id from the right sender, gets "unknown_check", so a peer can
    // read only its own check.
    EXPECT_EQ(request("other", {{"type", "speed_status"}, {"checkId", ID}}).error(), "unknown_check");
    EXPECT_EQ(request(PEER, {{"type", "speed_status"}, {"checkId", "x"}}).error(), "unknown_check");
    EXPECT_EQ(*request(PEER, {{"type", "speed_status"}, {"checkId", ID}}), (json{{"status", "offered"}}));
    // A second offer while the first is still active is refused with the active-check text.
    EXPECT_EQ(request(PEER, {{"type", "speed_offer"}, {"checkId", ID}}).error(),
              "速度チェックが終了してからファイル転送を開始してください");

    struct Case {
        const char* status;
        const char* after;
    };
    // A peer cancel turns offered, accepted, running and failed checks into canceled and clears
    // their error. Completed and rejected checks stay as they are and keep their error, and the
    // reply carries the resulting status in every case.
    const Case cancels[] = {{"offered", "canceled"}, {"accepted", "canceled"}, {"running", "canceled"},
                            {"failed", "canceled"},  {"completed", "completed"}, {"rejected", "rejected"}};
    for (const auto& c : cancels) {
        put(c.status);
        // A preset error shows whether the cancel cleared it.
        runtime->speed.lock()->current->error = "earlier";
        EXPECT_EQ(*request(PEER, {{"type", "speed_cancel"}, {"checkId", ID}}), (json{{"status", c.after}})) << c.status;
        bool canceled = std::string(c.after) == "canceled";
        EXPECT_EQ(current().error, canceled ? std::nullopt : std::optional<std::string>("earlier")) << c.status;
    }
    // The ended check that the slot still holds is replaced by a new offer with its id.
    EXPECT_TRUE(request(PEER, {{"type", "speed_offer"}, {"checkId", ID}}));
    EXPECT_EQ(current().status, "offered");
}

// The target is 31,250 bytes per Mbps, bounded to 16,384..1,048,576. For example, 1 gives 31,250
// and 33.554432 gives exactly 1,048,576. NaN, negative values and the smallest denormal fall to
// the floor. Infinity, 1e300 and the largest double reach the ceiling instead of overflowing an
// integer.
TEST(SpeedFigures, NextIntervalTargetIsBoundedAsADouble) {
    const std::pair<double, std::uint64_t> cases[] = {
        {0, 16'384},           {0.5, 16'384},         {1, 31'250},           {33.554432, 1'048'576},
        {50, 1'048'576},       {NaN, 16'384},         {-3, 16'384},          {INF, 1'048'576},
        {-INF, 16'384},        {1e300, 1'048'576},    {std::numeric_limits<double>::max(), 1'048'576},
        {std::numeric_limits<double>::denorm_min(), 16'384},
    };
    for (const auto& [mbps, target] : cases) EXPECT_EQ(speed::next_interval_target(mbps), target) << mbps;
}

// latency_of sorts the ten samples and takes the mean of the 5th and 6th smallest. For example,
// 1..10 gives (5+6)/2 = 5.5. In the third set the sorted order is 0.1, 0.5, 0.5, 0.5, 0.5, 0.7,
// ..., giving (0.5+0.7)/2. That sum is not exact in binary, so the comparison is approximate.
TEST(SpeedFigures, LatencyIsTheMeanOfTheFifthAndSixthSmallestSample) {
    EXPECT_EQ(speed::latency_of({7, 3, 10, 1, 5, 9, 2, 8, 4, 6}), 5.5);
    EXPECT_EQ(speed::latency_of({2.25, 2.25, 2.25, 2.25, 2.25, 2.25, 2.25, 2.25, 2.25, 2.25}), 2.25);
    EXPECT_DOUBLE_EQ(speed::latency_of({100, 0.5, 0.5, 0.5, 0.5, 0.7, 0.9, 80, 90, 0.1}), 0.6);
}

TEST(SpeedFigures, AProbeEchoIsTheProbesNumberAndNothingElse) {
    const std::string wrong = "応答時間の測定に失敗しました";
    // The echo must be the JSON integer 7 itself. 8, 1.5, 7.0 and -1 fail the check. 1099511627776
    // and 4294967303 (2^32 + 7) are refused rather than cut down to 32 bits, and strings and null
    // fail with the JSON reader's type error.
    const std::pair<const char*, std::string> cases[] = {
        {"7", ""},     {"8", wrong},         {"1.5", wrong},    {"7.0", wrong},
        {"-1", wrong}, {"1099511627776", wrong}, {"4294967303", wrong},
        {"\"7\"", R"(invalid type: string "7", expected u32 at line 1 column 3)"},
        {"null", "invalid type: null, expected u32 at line 1 column 4"},
    };
    for (const auto& [text, expected] : cases) {
        // Every text here is valid JSON, so each failure comes from the echo check and not from
        // parsing.
        auto document = model::parse_json_document(text);
        ASSERT_TRUE(document) << text;
        auto checked = speed::check_probe_echo(document->root(), 7);
        EXPECT_EQ(checked ? "" : checked.error(), expected) << text;
    }
}

TEST(SpeedForm, CheckAndMetricKeepTheirKeyOrder) {
    speed::SpeedCheck check{.check_id = ID, .peer_id = PEER, .outgoing = true, .status = "running",
                            .phase = "upload", .upload = speed::Metric{.bytes = "12", .seconds = 0.5,
                                                                         .current_mbps = 1, .average_mbps = 2.5},
                            .latency_ms = 0.25, .local_address = "127.0.0.1:1", .remote_address = "127.0.0.1:2",
                            .timestamp = 7};
    // Keys come out in a fixed order. Whole-number doubles keep ".0" (currentMbps 1.0), empty
    // optionals are written as null, the deadline is not written, and bytes stays a string.
    EXPECT_EQ(model::json_record_text(check),
              std::string(R"({"checkId":")") + ID + R"(","peerId":")" + PEER +
                  R"(","outgoing":true,"status":"running","phase":"upload","upload":{"bytes":"12","seconds":0.5,)"
                  R"("currentMbps":1.0,"averageMbps":2.5,"complete":false},"download":null,"latencyMs":0.25,)"
                  R"("localAddress":"127.0.0.1:1","remoteAddress":"127.0.0.1:2","timestamp":7,"error":null})");
    // An unknown key such as "x" is ignored when a Metric is read.
    auto read = model::read_json_text<speed::Metric>(R"({"bytes":"1","seconds":1,"currentMbps":2,"averageMbps":3,"complete":true,"x":0})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (speed::Metric{.bytes = "1", .seconds = 1, .current_mbps = 2, .average_mbps = 3, .complete = true}));
    // Refused: bytes given as a number, a missing "complete", a duplicate key, 1e999 (out of
    // double range), an error-only object, and a value that is not an object.
    for (const char* bad : {R"({"bytes":1,"seconds":1,"currentMbps":2,"averageMbps":3,"complete":true})",
                            R"({"bytes":"1","seconds":1,"currentMbps":2,"averageMbps":3})",
                            R"({"bytes":"1","bytes":"2","seconds":1,"currentMbps":2,"averageMbps":3,"complete":true})",
                            R"({"bytes":"1","seconds":1,"currentMbps":1e999,"averageMbps":3,"complete":true})",
                            R"({"error":"x"})", R"(true)"})
        EXPECT_FALSE(model::read_json_text<speed::Metric>(bad)) << bad;
    // The error for a non-object names the expected type, struct Metric.
    EXPECT_NE(model::read_json_text<speed::Metric>("true").error().find("struct Metric"), std::string::npos);
}

}  // namespace
