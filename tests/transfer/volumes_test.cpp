// Saving onto volumes that refuse or lag: a full disk, a volume without hard links, a slow
// disk, and a restart in the middle of a data phase. Mounts happen in a mount namespace of
// the test's own.
#include <sys/mount.h>

#include "support/fat_mount.hpp"
#include "support/slow_volume.hpp"
#include "transfer/pair.hpp"

namespace {

using namespace transfer_test;

// Before the devices: their threads must start inside the namespace.
struct MountNamespace {
    std::string refused = test_support::own_mount_namespace();
};

class OnVolume : public MountNamespace, public Pair {
protected:
    void SetUp() override {
        if (!refused.empty()) GTEST_SKIP() << "cannot mount test volumes here (" << refused << ")";
        Pair::SetUp();
        std::filesystem::create_directories(volume);
    }
    void TearDown() override {
        if (refused.empty()) ::umount2(volume.c_str(), MNT_DETACH);
    }
    std::filesystem::path volume = save / "volume";
};

TEST_F(OnVolume, AFullDiskFailsTheFileWithTheSystemsTextAndLeavesNoTemporaryFile) {
    ASSERT_EQ(::mount("tlm-test", volume.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::vector<model::FileSpec> specs;
    auto too_big = hand_offer({{"big.bin", std::string(2 << 20, 'b')}}, specs);
    ASSERT_TRUE(eventually([&] { return status_of(b, too_big) == "offered"; }));
    EXPECT_EQ(b.error("accept_transfer", json{{"transferId", too_big}, {"directory", volume}}),
              "保存先の空き容量が不足しています");

    std::string content(600'000, 'f');
    specs.clear();
    auto id = hand_offer({{"f.bin", content}}, specs);
    accept(id, volume);
    std::ofstream(volume / "filler", std::ios::binary) << std::string(600'000, 'x');  // the space is not reserved
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    (void)send_file(*stream, specs[0], content);  // an error frame, or a reset of the unread rest
    auto received = finished(b, id);
    EXPECT_EQ(received.status, "failed");
    EXPECT_EQ(received.error, "No space left on device (os error 28)");
    EXPECT_EQ(names_in(volume), std::vector<std::string>{"filler"});
}

TEST_F(OnVolume, AVolumeWithoutHardLinksFailsEveryCommitAndKeepsNoFile) {
    test_support::FatMount fat(files / "fat.img", volume);
    if (!fat.skip_reason().empty()) GTEST_SKIP() << fat.skip_reason();

    auto id = offer({write_file("a.txt", "aaa"), write_file("b.txt", "bbb")});
    accept(id, volume);
    const std::string link_text = "保存確定に失敗しました（ハードリンク対応の保存先が必要です）: Operation not permitted (os error 1)";
    auto sent = finished(a, id);
    EXPECT_EQ(sent.status, "unconfirmed");
    EXPECT_EQ(sent.error, link_text);
    auto received = finished(b, id);
    EXPECT_EQ(received.status, "failed");
    EXPECT_EQ(received.error, link_text);
    EXPECT_EQ(names_in(volume), std::vector<std::string>{});
}

TEST_F(OnVolume, AFileTheDiskWritesForLongerThanTheAcknowledgementWaitCompletesOnBothSides) {
    // 150 MiB at 4 MB/s: about 39 s of writing, more than the sender waits for an answer. The
    // volume is far larger than the file: ext4 hands unwritten data to the kernel's own
    // (unthrottled) writeback once free space falls below twice that data.
    test_support::SlowVolume slow(files / "ext4.img", volume, 1 << 30, 4'000'000);
    if (!slow.skip_reason().empty()) GTEST_SKIP() << slow.skip_reason();
    std::string content(150 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i ^ (i >> 12));

    auto id = offer({write_file("large.bin", content)});
    accept(id, volume);
    auto received = finished(b, id, std::chrono::minutes(3));
    auto sent = finished(a, id);
    EXPECT_EQ(received.status, "completed") << received.error.value_or("");
    EXPECT_EQ(sent.status, "completed") << sent.error.value_or("");
    EXPECT_TRUE(read_all(volume / "large.bin") == content);  // not printed: 150 MiB
}

TEST_F(Pair, ARestartDuringTheDataPhaseShowsInterruptedAndNoPartialFileUnderAFinalName) {
    std::vector<model::FileSpec> specs;
    auto id = hand_offer({{"1.txt", "first"}, {"2.txt", std::string(100'000, '2')}}, specs);
    accept(id, save.path());
    auto stream = open_data_phase(id);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_EQ(send_file(*stream, specs[0], "first"), (json{{"fileId", specs[0].file_id}, {"ok", true}}));
    ASSERT_TRUE(network::write_frame(*stream, {{"fileId", specs[1].file_id}}));
    ASSERT_TRUE(send_bytes(*stream, std::string(50'000, '2')));
    ASSERT_TRUE(eventually([&] { return names_in(save.path()).size() == 2; }));

    // The process ends here: what its folders hold is what the next start finds.
    test_support::TempFolder copy;
    std::filesystem::copy(b.root, copy.path(), std::filesystem::copy_options::recursive);
    auto restarted = storage::open(copy / "config", copy / "data");
    ASSERT_TRUE(restarted) << restarted.error();
    auto transfers = (*restarted)->transfers.lock();
    ASSERT_EQ(transfers->count(id), 1u);
    const auto& entry = transfers->at(id);
    EXPECT_EQ(entry.transfer.status, "interrupted");
    EXPECT_TRUE(entry.cancel_flag->load());
    auto folder = std::filesystem::canonical(save.path());
    EXPECT_EQ(entry.transfer.saved, std::vector<std::string>{folder / "1.txt"});
    EXPECT_EQ(entry.transfer.bytes, "5");
    auto names = names_in(save.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "1.txt");
    EXPECT_TRUE(names[0].starts_with(".tlm-") && names[0].ends_with(".part")) << names[0];
    EXPECT_EQ(read_all(save / "1.txt"), "first");
}

}  // namespace
