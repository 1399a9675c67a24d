// What the program keeps when it is killed: every chat that send_message answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatch.hpp"
#include "model/runtime.hpp"
#include "storage/open.hpp"
#include "support/temp_folder.hpp"

namespace {

// The parent kills the child only after reading at least this many ids, so the check covers
// hundreds of committed answers.
constexpr int ANSWERED_BEFORE_KILL = 500;

// Sends chats to this device until killed, writing the id of each answered one as a line.
[[noreturn]] void send_until_killed(const test_support::TempFolder& folder, int ids) {
    // The child opens its own runtime on the shared folders. Exit codes 2 to 4 mark its own
    // failures, and the parent sees any of them as an end other than SIGKILL.
    auto runtime = storage::open(folder / "config", folder / "data");
    if (!runtime) ::_exit(2);
    const lib::CommandContext context{*runtime, "main", {}};
    for (int n = 0;; ++n) {
        // The chats go to this device's own id, so no network delivery is involved.
        nlohmann::json body = {{"peerId", (*runtime)->identity.device_id}, {"text", "chat " + std::to_string(n)}};
        auto answer = lib::dispatch_command("send_message", body, context);
        if (!answer || !*answer) ::_exit(3);
        // The answer is the message id as a JSON string. A line is written only after send_message
        // has answered, so every id the parent reads was answered.
        std::string line = nlohmann::json::parse(**answer).get<std::string>() + "\n";
        if (::write(ids, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    }
}

TEST(Durability, EveryChatThatSendMessageAnsweredSurvivesAKill) {
    test_support::TempFolder folder;
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ids[0]);
        send_until_killed(folder, ids[1]);
    }
    ::close(ids[1]);
    std::vector<std::string> answered;
    std::string pending;
    bool killed = false;
    char buffer[4096];
    // Reads until end of file, which arrives once the child dies. The parent closed its own write
    // end earlier, so the child's end is the only one left.
    for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        // Only complete lines are taken. A partial line left at the kill stays in pending and is
        // ignored.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            answered.push_back(pending.substr(0, end));
        // Killed while it commits the next ones; what it answered before is still read below.
        if (!killed && answered.size() >= ANSWERED_BEFORE_KILL) killed = ::kill(child, SIGKILL) == 0;
    }
    ::close(ids[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the child ended by itself, the ids may not reflect a kill during a commit, so that run is
    // treated as a failure.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the sender ended by itself: " << status;

    // Reopening the same folders reads whatever survived the kill.
    auto runtime = storage::open(folder / "config", folder / "data");
    ASSERT_TRUE(runtime) << runtime.error();
    std::set<std::string> stored;
    {
        auto db = (*runtime)->db.lock();
        auto select = db->prepare("SELECT id FROM messages");
        ASSERT_TRUE(select) << select.error();
        while (*select->step()) stored.insert(*select->text(0));
    }
    ASSERT_GE(answered.size(), std::size_t{ANSWERED_BEFORE_KILL});
    // Every id the child answered must be among the stored message ids.
    for (const auto& id : answered) EXPECT_TRUE(stored.contains(id)) << id << " was answered but is lost";
}

}  // namespace
