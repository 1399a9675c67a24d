// The two roles of a measuring stream against a stream in memory: the words a receiver
// takes or refuses and the figures it answers, and the answers a sender refuses.
#include <gtest/gtest.h>

#include "model/json.hpp"
#include "model/runtime.hpp"
#include "speed/check.hpp"
#include "speed/stream.hpp"
#include "support/memory_stream.hpp"
#include "support/runtime.hpp"

using namespace std::chrono_literals;

namespace {

// The id of the check that SetUp puts in the slot.
constexpr const char* ID = "check";

// frames_of reads these prefixes as 4-byte big-endian lengths. block is a size word followed by
// that many filler bytes, and frame is a length word followed by a JSON body.
std::string word(std::uint32_t value) { return test_support::frame_prefix(value); }
std::string block(std::uint32_t size) { return word(size) + std::string(size, 'x'); }
std::string frame(const std::string& body) { return test_support::frame_prefix(body.size()) + body; }

// The frames a receiver wrote, as JSON values.
std::vector<nlohmann::json> frames_of(const std::string& output) {
    // Each frame is a 4-byte big-endian length followed by that many bytes of JSON. Reading stops
    // once fewer than 4 bytes remain, so a partial trailing header is ignored.
    std::vector<nlohmann::json> frames;
    for (std::size_t at = 0; at + 4 <= output.size();) {
        std::size_t n = (std::uint8_t(output[at]) << 24) | (std::uint8_t(output[at + 1]) << 16) |
                        (std::uint8_t(output[at + 2]) << 8) | std::uint8_t(output[at + 3]);
        frames.push_back(nlohmann::json::parse(output.substr(at + 4, n)));
        at += 4 + n;
    }
    return frames;
}

class MeasuringStream : public ::testing::Test {
protected:
    // A running check in "latency" with a 35 s deadline and zero warm-up and measurement
    // durations.
    void SetUp() override {
        auto state = runtime->speed.lock();
        state->current = speed::SpeedCheck{.check_id = ID, .peer_id = "p", .status = "running", .phase = "latency",
                                           .deadline = std::chrono::steady_clock::now() + 35s};
        state->timings.warmup = 0s;
        state->timings.measurement = 0s;
    }
    speed::SpeedCheck current() { return *runtime->speed.lock()->current; }
    std::string receive(const std::string& input) {
        // Each call installs a new stream over its input, so output holds only that call's writes.
        stream = test_support::MemoryStream(input);
        // This receiver stores its figures as the download, as the tests below show.
        auto received = speed::receive_speed_stream(*runtime, ID, stream, false);
        return received ? "" : received.error();
    }
    std::string send(const std::string& input) {
        stream = test_support::MemoryStream(input);
        auto sent = speed::send_speed_stream(*runtime, ID, stream, true);
        return sent ? "" : sent.error();
    }

    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    test_support::MemoryStream stream;
};

TEST_F(MeasuringStream, ReceiverCountsOnlyTheMeasurementAndAnswersEveryMarker) {
    using speed::MARKER_INTERVAL_END, speed::MARKER_MEASURE_START, speed::MARKER_MEASURE_END;
    // Trace: the 65,536-byte warm-up block and interval end give frame 0. Block(5) is never
    // answered or counted. The measure start gives frame 1 (true). The interval end right after it
    // gives frame 2 with 0 bytes. Blocks 10 + 1 then give the final 11 bytes at the measure end.
    ASSERT_EQ(receive(block(65'536) + word(MARKER_INTERVAL_END) + block(5) + word(MARKER_MEASURE_START) +
                      word(MARKER_INTERVAL_END) + block(10) + block(1) + word(MARKER_MEASURE_END)),
              "");
    auto frames = frames_of(stream.output);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0]["bytes"], "65536");  // warm-up: answered, never stored
    EXPECT_EQ(frames[0]["complete"], false);
    EXPECT_EQ(frames[1], true);
    EXPECT_EQ(frames[2]["bytes"], "0");  // the warm-up's bytes count for nothing
    EXPECT_EQ(frames[2]["currentMbps"], 0.0);
    EXPECT_EQ(frames[3]["bytes"], "11");
    EXPECT_EQ(frames[3]["complete"], true);
    auto stored = current().download;
    ASSERT_TRUE(stored);
    // The stored download is the same figure as the final frame, key for key.
    EXPECT_EQ(nlohmann::json::parse(model::json_record_text(*stored)), frames[3]);
    EXPECT_EQ(current().phase, "download");
    EXPECT_FALSE(current().upload);

    // An empty measurement still stores a download, with "0" bytes.
    ASSERT_EQ(receive(word(MARKER_MEASURE_START) + word(MARKER_MEASURE_END)), "");
    EXPECT_EQ(current().download->bytes, "0");

    // Refused: an end with no start (order error), a block over 65,536 bytes, the word 0x80000000,
    // a second start, and a block cut off by the end of input, which gets the stream's closed
    // text.
    const std::pair<std::string, const char*> refused[] = {
        {word(MARKER_MEASURE_END), "測定の順序が不正です"},
        {block(65'537), "不正な測定データです"},
        {word(0x8000'0000), "不正な測定データです"},
        {word(MARKER_MEASURE_START) + word(MARKER_MEASURE_START), "不正な測定データです"},
        {block(3), "connection closed by the peer"},
    };
    for (const auto& [input, error] : refused) EXPECT_EQ(receive(input), error) << error;

    // A check that has ended stops the receiver at its first word.
    runtime->speed.lock()->current->status = "canceled";
    EXPECT_EQ(receive(word(MARKER_MEASURE_START)), "測定は終了しています");
}

TEST_F(MeasuringStream, SenderRefusesAnswersThatAreNotTheAwaitedOnes) {
    // The sender awaits true after its start marker, then a complete figure after its end marker.
    const std::string final_metric = R"({"bytes":"0","seconds":0.001,"currentMbps":0,"averageMbps":0,"complete":true})";
    ASSERT_EQ(send(frame("true") + frame(final_metric)), "");
    // The start marker is the first word written and the end marker the last.
    EXPECT_EQ(stream.output.substr(0, 4), word(speed::MARKER_MEASURE_START));
    EXPECT_EQ(stream.output.substr(stream.output.size() - 4), word(speed::MARKER_MEASURE_END));
    // The answer's figure is stored as the upload and the phase is left at "upload".
    EXPECT_EQ(current().upload->seconds, 0.001);
    EXPECT_EQ(current().phase, "upload");

    // A false answer, an incomplete final figure and negative seconds each fail with their own
    // text.
    EXPECT_EQ(send(frame("false")), "測定準備に失敗しました");
    std::string incomplete = final_metric;
    incomplete.replace(incomplete.find("true"), 4, "false");
    EXPECT_EQ(send(frame("true") + frame(incomplete)), "測定が完了しませんでした");
    std::string negative = final_metric;
    negative.replace(negative.find("0.001"), 5, "-0.5");
    EXPECT_EQ(send(frame("true") + frame(negative)), "測定結果が不正です");
    // A failing peer's error frame where a figure is awaited: the frame reader's text.
    EXPECT_NE(send(frame("true") + frame(R"({"error":"x"})")).find("missing field `bytes`"), std::string::npos);
}

}  // namespace
