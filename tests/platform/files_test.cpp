/*
 * Tests the platform file helpers against the real filesystem inside a scratch folder. It covers
 * exclusive creation with an exact mode, a write that leaves no file when it fails, hard links
 * that refuse a taken name, an instance lock that is exclusive per open file, and the per-user
 * config and data folders taken from HOME and the XDG variables. The write-failure case runs in a
 * death-test child because it lowers the process file-size limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(Files, CreateNewRefusesExistingNamesAndLinksAndSetsTheExactMode) {
    TempFolder folder;
    // A umask of 077 would strip the group read bit from 0640 if the mode went through the mask,
    // so the test expects exactly 0640 to survive it. The old mask is restored right after the
    // call.
    mode_t old_mask = ::umask(077);
    auto created = platform::create_new_file(folder / "a", 0640);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error();
    struct stat info {};
    ASSERT_EQ(::stat((folder / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(platform::create_new_file(folder / "a", 0600).error(), "File exists (os error 17)");
    // The link points at a name that does not exist, so following it would create missing-target;
    // the checks below expect a refusal and no such file.
    fs::create_symlink(folder / "missing-target", folder / "link");
    EXPECT_FALSE(platform::create_new_file(folder / "link", 0600));
    EXPECT_FALSE(fs::exists(folder / "missing-target")) << "a link is never followed";
}

// In a child whose files may grow to 10 bytes: the write of 100 fails, and no partly written
// file stays under the name.
[[noreturn]] void exit_by_a_write_that_does_not_fit(const fs::path& path) {
    // Exceeding RLIMIT_FSIZE normally raises SIGXFSZ, which would kill the child, so ignoring it
    // turns the oversize write into an ordinary error. Exit code 2 marks a setup failure and 1
    // marks a wrong outcome.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(2);
    auto written = platform::write_new_file(path, 0600, std::string(100, 'x'));
    std::_Exit(!written && !fs::exists(path) ? 0 : 1);
}

TEST(Files, AWriteNewFileThatFailsLeavesNoFile) {
    TempFolder folder;
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // current, possibly threaded, process. The lowered limit only ever applies inside that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_by_a_write_that_does_not_fit(folder / "identity.json"), ::testing::ExitedWithCode(0), "");
}

TEST(Files, LinkFailsWhenTheNameIsTaken) {
    TempFolder folder;
    std::ofstream(folder / "a") << "a";
    std::ofstream(folder / "b") << "b";
    EXPECT_EQ(platform::link_file(folder / "a", folder / "b").error(), "File exists (os error 17)");
    auto linked = platform::link_file(folder / "a", folder / "c");
    // The outer result must succeed and its contained value must also be true.
    ASSERT_TRUE(linked && *linked);
    EXPECT_EQ(*platform::read_file(folder / "c"), "a");
}

TEST(Files, InstanceLockIsExclusivePerOpenFile) {
    TempFolder folder;
    auto first = platform::LockFile::open(folder / "app.lock");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->try_lock());
    auto second = platform::LockFile::open(folder / "app.lock");
    ASSERT_TRUE(second);
    // The second open of the same path is a separate open file, so its try_lock fails even inside
    // this one process.
    EXPECT_FALSE(second->try_lock());
    *first = platform::LockFile();  // closing the holder releases the lock
    EXPECT_TRUE(second->try_lock());
}

TEST(Files, UserFoldersFollowTheXdgVariables) {
    struct Case {
        const char* config_home;
        const char* data_home;
        const char* config;
        const char* data;
    };
    // Absolute XDG paths are used as given with the app id appended. Unset variables, and relative
    // or empty values, all fall back to HOME/.config and HOME/.local/share.
    const Case cases[] = {
        {"/x/config", "/x/data", "/x/config/app.id", "/x/data/app.id"},
        {nullptr, nullptr, "/home/u/.config/app.id", "/home/u/.local/share/app.id"},
        {"relative", "", "/home/u/.config/app.id", "/home/u/.local/share/app.id"},
    };
    // HOME is saved so the loop's overrides can be undone; an unset HOME comes back as an empty
    // string.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/u", 1);
    for (const auto& c : cases) {
        c.config_home ? ::setenv("XDG_CONFIG_HOME", c.config_home, 1) : ::unsetenv("XDG_CONFIG_HOME");
        c.data_home ? ::setenv("XDG_DATA_HOME", c.data_home, 1) : ::unsetenv("XDG_DATA_HOME");
        auto folders = platform::user_folders("app.id");
        ASSERT_TRUE(folders) << folders.error();
        EXPECT_EQ(folders->config, c.config);
        EXPECT_EQ(folders->data, c.data);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
