// Real transfers between two devices over loopback, driven through the commands.
#include <sys/stat.h>

#include "transfer/pair.hpp"

namespace {

using namespace transfer_test;

TEST_F(Pair, SeveralFilesArriveVerifiedUnderFreeNumberedNames) {
    // Small files are written and hashed on the reading thread, larger ones on two threads of their own: both kinds.
    std::vector<std::string> paths = {
        write_file("1/report.pdf", "first"), write_file("2/report.pdf", std::string(300'000, 'x')),
        write_file("3/report.pdf", "third"), write_file("empty.txt", ""),
    };
    std::ofstream(save / "empty.txt") << "already here";  // never overwritten
    auto id = offer(paths);
    // The offer returns without waiting for the peer: its worker may have offered the files
    // already, but nothing has been accepted yet.
    const std::string offered = status_of(a, id);
    EXPECT_TRUE(offered == "preparing" || offered == "offered") << offered;
    accept(id, save.path());

    auto sent = finished(a, id);
    auto received = finished(b, id);
    EXPECT_EQ(sent.status, "completed") << sent.error.value_or("");
    EXPECT_EQ(received.status, "completed") << received.error.value_or("");
    EXPECT_EQ(sent.total, "300010");
    EXPECT_EQ(sent.bytes, "300010");
    EXPECT_EQ(received.bytes, "300010");
    EXPECT_EQ(received.files, sent.files);
    EXPECT_TRUE(sent.saved.empty());
    auto folder = std::filesystem::canonical(save.path());
    EXPECT_EQ(received.saved, (std::vector<std::string>{folder / "report.pdf", folder / "report (1).pdf",
                                                        folder / "report (2).pdf", folder / "empty (1).txt"}));
    EXPECT_EQ(names_in(save.path()), (std::vector<std::string>{"empty (1).txt", "empty.txt", "report (1).pdf",
                                                               "report (2).pdf", "report.pdf"}));
    EXPECT_EQ(read_all(save / "report.pdf"), "first");
    EXPECT_EQ(read_all(save / "report (1).pdf"), std::string(300'000, 'x'));
    EXPECT_EQ(read_all(save / "report (2).pdf"), "third");
    EXPECT_EQ(read_all(save / "empty (1).txt"), "");
    EXPECT_EQ(read_all(save / "empty.txt"), "already here");
    EXPECT_EQ(sent.files[3].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Both records are stored as they ended.
    auto snapshot = b.value("snapshot");
    ASSERT_EQ(snapshot["transfers"].size(), 1u);
    EXPECT_EQ(snapshot["transfers"][0], model::transfer_json_value(received));
    // Neither entry keeps a handle of the ended data connection.
    EXPECT_TRUE(eventually([&] { return !holds_data_socket(a, id) && !holds_data_socket(b, id); }));
}

TEST_F(Pair, ARejectedOfferFailsTheSender) {
    auto id = offer({write_file("a.txt", "a")});
    ASSERT_TRUE(eventually([&] { return status_of(b, id) == "offered"; }));
    ASSERT_TRUE(b.call("reject_transfer", json{{"transferId", id}}));
    EXPECT_EQ(status_of(b, id), "rejected");
    auto sent = finished(a, id);
    EXPECT_EQ(sent.status, "failed");
    EXPECT_EQ(sent.error, "相手が拒否・中止したか、期限が切れました");
    EXPECT_EQ(b.error("reject_transfer", json{{"transferId", id}}), "拒否できる状態ではありません");
    EXPECT_EQ(b.error("accept_transfer", json{{"transferId", id}, {"directory", save.path()}}),
              "受信期限切れ、または処理済みです");
}

// Either user cancels while the data flow: both ends "canceled", nothing is left under a
// final or a temporary name.
class CancelInDataPhase : public Pair, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelInDataPhase, EndsBothSidesCanceledAndLeavesNoFile) {
    bool by_receiver = GetParam();
    auto path = files / "big.bin";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 512u << 20);
    auto id = offer({path});
    accept(id, save.path());
    ASSERT_TRUE(eventually([&] {
        auto entry = entry_of(b, id);
        return entry && entry->transfer.bytes != "0";
    }));
    auto& canceling = by_receiver ? b : a;
    ASSERT_TRUE(canceling.call("cancel_transfer", json{{"transferId", id}}));
    // The canceling side's own loop ends at its next test of the flag.
    EXPECT_TRUE(eventually([&] { return entry_of(canceling, id)->transfer.error == "中止しました"; }));
    EXPECT_TRUE(eventually([&] { return status_of(a, id) == "canceled" && status_of(b, id) == "canceled"; }))
        << status_of(a, id) << " " << status_of(b, id);
    EXPECT_TRUE(eventually([&] { return b.runtime->workers.load() == 0; }));
    EXPECT_EQ(names_in(save.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BySenderOrReceiver, CancelInDataPhase, ::testing::Bool());

TEST_F(Pair, AFileThatShrinksAfterHashingEndsTheSendUnconfirmed) {
    auto path = write_file("shrinks.bin", std::string(300'000, 's'));
    auto id = offer({path});
    ASSERT_TRUE(eventually([&] { return status_of(b, id) == "offered"; }));
    std::filesystem::resize_file(path, 100'000);
    accept(id, save.path());
    auto sent = finished(a, id);
    EXPECT_EQ(sent.status, "unconfirmed");
    EXPECT_EQ(sent.error, "転送中にファイルサイズが変わりました");
    EXPECT_EQ(finished(b, id).status, "failed");
    EXPECT_EQ(names_in(save.path()), std::vector<std::string>{});
}

TEST_F(Pair, OnlyRegularFilesAreSent) {
    auto folder = files / "folder";
    std::filesystem::create_directories(folder);
    auto link = files / "link.txt";
    std::filesystem::create_symlink(write_file("target.txt", "t"), link);
    auto fifo = files / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sendable = "」は送信できません。通常のファイルを選ぶか、フォルダやリンクをZIPに圧縮してください";
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {folder, "「folder" + sendable},
        {link, "「link.txt" + sendable},
        {fifo, "「fifo" + sendable},
        {"/dev/null", "「null" + sendable},
        {files / "CON", "安全に保存できないファイル名です"},
        {files / "missing.txt", "No such file or directory (os error 2)"},
        {files / "bad\xff.txt", "UTF-8のファイル名を指定してください"},
        {"/", "UTF-8のファイル名を指定してください"},
        {folder / "..", "UTF-8のファイル名を指定してください"},
    };
    std::filesystem::create_directories(files / "CON");  // the name is tested before the kind
    std::ofstream(files / "bad\xff.txt") << "x";
    for (const auto& c : cases) {
        auto id = offer({write_file("ok.txt", "fine"), c.path});
        auto sent = finished(a, id);
        EXPECT_EQ(sent.status, "failed") << c.path;
        EXPECT_EQ(sent.error, c.error) << c.path;
        EXPECT_EQ(sent.files.at(0).name, "準備中") << c.path;
        EXPECT_EQ(sent.total, "0");
        ASSERT_TRUE(a.call("remove_transfer", json{{"transferId", id}}));
    }
}

}  // namespace

namespace {

using namespace transfer_test;

// However long hashing took, an offer waits its whole lifetime from the moment it was sent.
TEST_F(Pair, AnOutgoingOfferIsOverdueOnlyALifetimeAfterItWasSent) {
    auto path = files / "slow.bin";
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 512u << 20);  // hashed for some tenths of a second at least
    auto id = offer({path});
    ASSERT_TRUE(eventually([&] { return status_of(b, id) == "offered"; }));
    auto offered_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {  // the deadline moves once the offer's reply is in
        return entry_of(a, id)->deadline >= offered_at + model::OFFER_LIFETIME - std::chrono::milliseconds(100);
    }));
    EXPECT_EQ(a.value("snapshot")["transfers"][0]["status"], "offered");
    ASSERT_TRUE(a.call("cancel_transfer", json{{"transferId", id}}));
}

}  // namespace
