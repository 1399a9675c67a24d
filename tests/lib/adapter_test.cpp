// The JSON-lines adapter: one answer per request carrying its id, task commands answered
// too, unreadable lines and unknown names answered as errors, and a clean exit at the end
// of its input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(CommandAdapter, AnswersEveryRequestOnceByIdAndExitsAtTheEndOfItsInput) {
    // A random number in the folder name keeps runs that happen at the same time apart.
    auto root = std::filesystem::temp_directory_path() / ("tlm-adapter-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(root);
    // There are eight input lines. "Snapshot" checks that names are case-sensitive, "not json" has
    // no id to answer with, and the blank line gets no answer at all, which leaves the 7 answers
    // counted below.
    std::ofstream(root / "in") << R"({"id":1,"cmd":"snapshot"})" "\n"
                                  R"({"id":"two","window":"settings","cmd":"open_settings"})" "\n"
                                  R"({"id":3,"cmd":"Snapshot","args":{}})" "\n"
                                  "not json\n"
                                  "\n"
                                  R"({"id":5,"cmd":"list_messages","raw":"{}"})" "\n"
                                  R"({"id":6,"cmd":"add_peer","args":{"host":"127.0.0.1","port":0}})" "\n"
                                  R"({"id":7,"cmd":"list_messages","args":{"peerId":"p"}})" "\n";
    // Each path is put in single quotes so the shell reads it as one word; error output goes to
    // its own file so it cannot mix with the answers.
    std::string command = std::string(TLM_COMMAND_ADAPTER) + " '" + (root / "config").string() + "' '" +
                          (root / "data").string() + "' < '" + (root / "in").string() + "' > '" +
                          (root / "out").string() + "' 2> '" + (root / "err").string() + "'";
    // Exit status 0 is the clean exit the adapter must give once its input ends.
    ASSERT_EQ(std::system(command.c_str()), 0);

    std::ifstream out(root / "out");
    std::map<std::string, json> answers;
    std::string line;
    int lines = 0;
    while (std::getline(out, line)) {
        ++lines;
        json answer = json::parse(line);
        // Answers are keyed by the JSON text of their id, so 1 becomes "1", "two" becomes
        // "\"two\"", and the unreadable line's answer is found under "null".
        answers[answer["id"].dump()] = answer;
    }
    EXPECT_EQ(lines, 7);
    EXPECT_EQ(answers["1"]["ok"], true);
    EXPECT_TRUE(answers["1"]["value"].contains("peers"));
    EXPECT_EQ(answers["\"two\""], (json{{"id", "two"}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(answers["3"], (json{{"id", 3}, {"ok", false}, {"error", "command Snapshot not found"}}));
    EXPECT_EQ(answers["null"]["ok"], false);
    EXPECT_NE(answers["5"]["error"].get<std::string>().find("`peerId`"), std::string::npos);
    // Port 0 gets past argument decoding, but add_peer refuses it with its own message.
    EXPECT_EQ(answers["6"]["error"], "ポートは1〜65535で指定してください");
    EXPECT_EQ(answers["7"]["value"], json::array());
    // Starting the adapter creates identity.json in the given config folder.
    EXPECT_TRUE(std::filesystem::exists(root / "config" / "identity.json"));
    std::filesystem::remove_all(root);
}

}  // namespace
