// The receiving device against a hand-written sender: refusals of the four requests, the
// one-time token, the digest check and the save folder re-check.
#include "transfer/pair.hpp"

namespace {

using namespace transfer_test;

// The reply a refusal gives, which request hands back as a value rather than as a connection
// error.
json error(const std::string& text) { return {{"error", text}}; }

TEST_F(Pair, RequestsWithoutIdOrForUnknownTransfersAreRefused) {
    // Each of the four request types refuses a missing transferId and a non-string one alike.
    for (const char* type : {"offer", "transfer_status", "file", "cancel"}) {
        EXPECT_EQ(request({{"type", type}}), error("transfer_id_missing")) << type;
        EXPECT_EQ(request({{"transferId", 5}, {"type", type}}), error("transfer_id_missing")) << type;
    }
    const std::string unknown = platform::new_uuid_v4();
    // For unknown ids the status and file requests are refused, while cancel answers ok as if it
    // had succeeded.
    EXPECT_EQ(request({{"transferId", unknown}, {"type", "transfer_status"}}), error("unknown_transfer"));
    EXPECT_EQ(request({{"token", "x"}, {"transferId", unknown}, {"type", "file"}}), error("unknown_transfer"));
    EXPECT_EQ(request({{"transferId", unknown}, {"type", "cancel"}}), (json{{"ok", true}}));
    // The offer parses its id as a UUID, and the parser's message reaches the sender. The id check
    // comes before the file count check, which uses the local command's text.
    EXPECT_EQ(request({{"files", json::array()}, {"transferId", "x"}, {"type", "offer"}}),
              error("invalid UUID length: expected 36 characters, found 1"));
    EXPECT_EQ(request({{"files", json::array()}, {"transferId", unknown}, {"type", "offer"}}),
              error("ファイルは1〜100件で指定してください"));
    // A files value that is not an array is refused with some error, and none of these requests
    // leaves an entry.
    auto reply = request({{"files", "x"}, {"transferId", unknown}, {"type", "offer"}});
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_TRUE(b.runtime->transfers.lock()->empty());
}

TEST_F(Pair, DuplicateOffersAndOtherDevicesEntriesAreRefused) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"a.txt", "a"}}, specs);
    json files = json::array({model::file_spec_json_value(specs[0])});
    // Repeating an offer with the same id is refused as a duplicate.
    EXPECT_EQ(request({{"files", files}, {"transferId", id}, {"type", "offer"}}), error("duplicate_transfer"));
    // The receiver's own outgoing entry, and an entry of another device.
    (*b.runtime->transfers.lock())["own"].transfer = {.transfer_id = "own", .peer_id = a.id(), .outgoing = true,
                                                      .status = "offered"};
    (*b.runtime->transfers.lock())["theirs"].transfer = {.transfer_id = "theirs", .peer_id = "someone-else",
                                                         .status = "offered"};
    // A paired device may only see and cancel incoming entries that name it as their peer; the
    // refused cancel leaves the other device's entry offered.
    EXPECT_EQ(request({{"transferId", "own"}, {"type", "transfer_status"}}), error("forbidden"));
    EXPECT_EQ(request({{"transferId", "theirs"}, {"type", "transfer_status"}}), error("forbidden"));
    EXPECT_EQ(request({{"transferId", "theirs"}, {"type", "cancel"}}), error("forbidden"));
    EXPECT_EQ(status_of(b, "theirs"), "offered");
    // The status reply of a fresh offer has no error, nothing saved and no token yet. The sender's
    // cancel then marks the entry canceled and sets its flag.
    EXPECT_EQ(request({{"transferId", id}, {"type", "transfer_status"}}),
              (json{{"error", nullptr}, {"saved", json::array()}, {"status", "offered"}, {"token", nullptr}}));
    EXPECT_EQ(request({{"transferId", id}, {"type", "cancel"}}), (json{{"ok", true}}));
    EXPECT_EQ(status_of(b, id), "canceled");
    EXPECT_TRUE(entry_of(b, id)->cancel_flag->load());
}

TEST_F(Pair, TenActiveTransfersWithOneDeviceMakeItBusy) {
    std::vector<model::FileSpec> specs;
    // Ten active offers from one device fill its limit. Rejecting any one, here the first in map
    // order, frees a place for the eleventh.
    for (int i = 0; i < 10; ++i) hand_offer({{"a.txt", "a"}}, specs);
    auto spec = model::file_spec_json_value(specs[0]);
    auto eleventh = json{{"files", json::array({spec})}, {"transferId", platform::new_uuid_v4()}, {"type", "offer"}};
    EXPECT_EQ(request(eleventh), error("busy: 転送履歴が上限です。完了済みを整理してください"));
    // A finished one no longer counts.
    std::string first = b.runtime->transfers.lock()->begin()->first;
    ASSERT_TRUE(b.call("reject_transfer", json{{"transferId", first}}));
    EXPECT_EQ(request(eleventh), (json{{"status", "offered"}}));
}

TEST_F(Pair, ATokenOpensOneDataPhaseWithinSixtySeconds) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"a.txt", "content"}}, specs);
    accept(id, save.path());
    auto token = *entry_of(b, id)->token;
    // The token is 64 lowercase hex characters, and once the offer is accepted the status reply
    // hands it to the sender.
    EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    EXPECT_EQ(token.size(), 64u);
    auto status = request({{"transferId", id}, {"type", "transfer_status"}});
    EXPECT_EQ(status["status"], "accepted");
    EXPECT_EQ(status["token"], token);

    // A missing, non-string or altered token gets the same refusal text.
    EXPECT_EQ(request({{"transferId", id}, {"type", "file"}}), error("受信承認が無効です"));
    EXPECT_EQ(request({{"token", 7}, {"transferId", id}, {"type", "file"}}), error("受信承認が無効です"));
    EXPECT_EQ(request({{"token", token + "0"}, {"transferId", id}, {"type", "file"}}), error("受信承認が無効です"));
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(status_of(b, id), "transferring");
    // Once the data phase has opened, the status is transferring and the token no longer works, so
    // it opens one data phase only.
    EXPECT_EQ(request({{"token", token}, {"transferId", id}, {"type", "file"}}), error("受信承認が無効です"));
    // Each file gets its own acknowledgement, then a final ok ends the transfer and the entry
    // turns completed.
    EXPECT_EQ(send_file(*stream, specs[0], "content"), (json{{"fileId", specs[0].file_id}, {"ok", true}}));
    EXPECT_EQ(test_support::read_frame_value(*stream), (json{{"ok", true}}));
    EXPECT_EQ(read_all(save / "a.txt"), "content");
    EXPECT_EQ(status_of(b, id), "completed");
}

TEST_F(Pair, ATokenPastItsDeadlineIsRefusedAndThenExpires) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"a.txt", "content"}}, specs);
    accept(id, save.path());
    auto token = *entry_of(b, id)->token;
    (*b.runtime->transfers.lock())[id].deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    // With the deadline just passed the file request is refused without changing the status. The
    // next status request turns it expired and drops the token.
    EXPECT_EQ(request({{"token", token}, {"transferId", id}, {"type", "file"}}), error("受信承認が無効です"));
    EXPECT_EQ(status_of(b, id), "accepted");
    EXPECT_EQ(request({{"transferId", id}, {"type", "transfer_status"}}),
              (json{{"error", nullptr}, {"saved", json::array()}, {"status", "expired"}, {"token", nullptr}}));
    EXPECT_FALSE(entry_of(b, id)->token);
}

TEST_F(Pair, ContentThatDoesNotMatchItsDigestIsNotSaved) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"a.txt", "right"}, {"b.txt", "other"}}, specs);
    accept(id, save.path());
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    // A digest mismatch on the first of two files fails the whole transfer and leaves no file in
    // the folder, not even a temporary one.
    EXPECT_EQ(send_file(*stream, specs[0], "wrong"), error("ファイルのSHA-256が一致しません"));
    auto received = finished(b, id);
    EXPECT_EQ(received.status, "failed");
    EXPECT_EQ(received.error, "ファイルのSHA-256が一致しません");
    EXPECT_EQ(names_in(save.path()), std::vector<std::string>{});
}

TEST_F(Pair, AnUpperCaseDigestIsComparedWithoutRegardToCase) {
    std::string content = "upper";
    std::string id = platform::new_uuid_v4();
    model::FileSpec spec{platform::new_uuid_v4(), "u.txt", "5", sha256_hex(content)};
    // Upper-casing the hex digest still matches the content.
    std::transform(spec.sha256.begin(), spec.sha256.end(), spec.sha256.begin(), ::toupper);
    json files = json::array({model::file_spec_json_value(spec)});
    ASSERT_EQ(request({{"files", files}, {"transferId", id}, {"type", "offer"}}), (json{{"status", "offered"}}));
    accept(id, save.path());
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(send_file(*stream, spec, content), (json{{"fileId", spec.file_id}, {"ok", true}}));
    EXPECT_EQ(read_all(save / "u.txt"), content);
}

TEST_F(Pair, AHeaderForAnotherFileEndsTheReceive) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"a.txt", "a"}, {"b.txt", "b"}}, specs);
    accept(id, save.path());
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    // The header names the second file while the first is expected, so files must come in offer
    // order.
    ASSERT_TRUE(network::write_frame(*stream, {{"fileId", specs[1].file_id}}));
    EXPECT_EQ(test_support::read_frame_value(*stream), error("ファイルIDが不正です"));
    EXPECT_EQ(finished(b, id).error, "ファイルIDが不正です");
}

TEST_F(Pair, ASaveFolderSwappedForALinkBetweenTwoFilesGetsNoByte) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"1.txt", "one"}, {"2.txt", "two"}}, specs);
    auto folder = save / "in";
    auto elsewhere = save / "elsewhere";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(elsewhere);
    accept(id, folder);
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(send_file(*stream, specs[0], "one"), (json{{"fileId", specs[0].file_id}, {"ok", true}}));
    // Between files the save folder moves away and a symlink to another folder takes its name. The
    // receiver checks again before the second file and refuses it.
    std::filesystem::rename(folder, save / "moved");
    std::filesystem::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(send_file(*stream, specs[1], "two"), error("保存先が変更されました"));
    auto received = finished(b, id);
    EXPECT_EQ(received.status, "failed");
    // The first file stays recorded under the canonical original path and has moved with the
    // folder, while the link's target gets nothing.
    EXPECT_EQ(received.saved, std::vector<std::string>{std::filesystem::canonical(save.path()) / "in" / "1.txt"});
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(names_in(save / "moved"), std::vector<std::string>{"1.txt"});
}

TEST_F(Pair, ASaveFolderReplacedBeforeTheDataPhaseFailsItWithTheSameText) {
    // Each case moves the accepted folder away and puts a symlink or a regular file under its
    // name.
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> replacements[] = {
        {"link", [&](const auto& folder) { std::filesystem::create_directory_symlink(save / "elsewhere", folder); }},
        {"file", [&](const auto& folder) { std::ofstream(folder) << "not a folder"; }},
    };
    std::filesystem::create_directories(save / "elsewhere");
    for (const auto& [kind, replace] : replacements) {
        std::vector<model::FileSpec> specs;
        auto id = hand_offer({{"1.txt", "one"}}, specs);
        auto folder = save / kind;
        std::filesystem::create_directories(folder);
        accept(id, folder);
        std::filesystem::rename(folder, save / (std::string(kind) + "-moved"));
        replace(folder);
        auto stream = open_data_phase(id);
        ASSERT_TRUE(stream) << stream.error();
        // The ready frame still comes, and the refusal is the next frame on the data connection.
        EXPECT_EQ(test_support::read_frame_value(*stream), error("保存先が変更されました")) << kind;
        EXPECT_EQ(finished(b, id).error, "保存先が変更されました") << kind;
    }
    EXPECT_EQ(names_in(save / "elsewhere"), std::vector<std::string>{});
}

TEST_F(Pair, ACancelByTheReceivingUserEndsTheReceiveAtTheNextPiece) {
    // One whole piece, then one more after the cancel: the receiver stops at a piece's end,
    // whichever test of the flag it meets first, with nothing left unread.
    auto received = stop_within_file(65'536, 65'536, [&](const std::string& id) {
        ASSERT_TRUE(b.call("cancel_transfer", json{{"transferId", id}}));
    });
    EXPECT_EQ(received.status, "canceled");
}

// A sender that stops within a piece keeps the receive in a read; the cancel shuts that read
// down, long before its 10 s time-out, and the sender still gets the error frame.
TEST_F(Pair, ACancelEndsAReceiveWhoseSenderStalledWithinAPiece) {
    // Only 100 bytes arrive, so the receiver sits in a read. holds_data_socket shows the entry
    // keeps the handle the cancel shuts down, and all workers end within 5 seconds.
    auto received = stop_within_file(100, 0, [&](const std::string& id) {
        EXPECT_TRUE(holds_data_socket(b, id));
        ASSERT_TRUE(b.call("cancel_transfer", json{{"transferId", id}}));
        EXPECT_TRUE(eventually([&] { return b.runtime->workers.load() == 0; }, std::chrono::seconds(5)));
    });
    EXPECT_EQ(received.status, "canceled");
    // The handle leaves the entry once the receive has ended.
    EXPECT_FALSE(holds_data_socket(b, received.transfer_id));
}

TEST_F(Pair, ForgettingTheSendingDeviceEndsTheReceiveAtItsNextCancelTest) {
    auto received = stop_within_file(65'536, 65'536, [&](const std::string&) {
        // Forgetting the sender sets the transfer's cancel flag, which the receiver meets at a
        // piece's end; the sender still gets the cancel's error text.
        ASSERT_TRUE(b.call("forget_peer", json{{"peerId", a.id()}}));
    });
    EXPECT_EQ(received.status, "failed");  // the flag alone: the status follows the failure mapping
}

}  // namespace
