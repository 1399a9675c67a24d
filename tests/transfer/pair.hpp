#pragma once
// Two paired devices for transfer tests, each with its peer service on loopback, files to
// send, a folder to save into, and a hand-written client that speaks for the first device.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "lib/device.hpp"
#include "model/runtime.hpp"
#include "network/frames.hpp"
#include "network/pairing_client.hpp"
#include "platform/crypto.hpp"
#include "support/frame_value.hpp"
#include "support/temp_folder.hpp"

namespace transfer_test {

using nlohmann::json;

// Polls until `done` holds, for up to `within`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto limit = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A copy of the entry; the data phase's socket handle stays with the entry.
inline std::optional<model::TransferEntry> entry_of(const lib_test::Device& device, const std::string& id) {
    auto transfers = device.runtime->transfers.lock();
    auto it = transfers->find(id);
    if (it == transfers->end()) return std::nullopt;
    const model::TransferEntry& entry = it->second;
    model::TransferEntry copy;
    copy.transfer = entry.transfer;
    copy.token = entry.token;
    copy.save_folder = entry.save_folder;
    copy.deadline = entry.deadline;
    copy.cancel_flag = entry.cancel_flag;
    copy.revision = entry.revision;
    copy.stored_revision = entry.stored_revision;
    return copy;
}

// Whether the entry holds a second handle of its running data phase's connection.
inline bool holds_data_socket(const lib_test::Device& device, const std::string& id) {
    auto transfers = device.runtime->transfers.lock();
    auto it = transfers->find(id);
    return it != transfers->end() && it->second.data_socket.valid();
}

inline std::string status_of(const lib_test::Device& device, const std::string& id) {
    auto entry = entry_of(device, id);
    return entry ? entry->transfer.status : "(none)";
}

// The transfer once it has left the active statuses.
inline model::Transfer finished(const lib_test::Device& device, const std::string& id,
                                std::chrono::milliseconds within = std::chrono::seconds(30)) {
    EXPECT_TRUE(eventually(
        [&] {
            auto entry = entry_of(device, id);
            return entry && !model::is_active_transfer_status(entry->transfer.status);
        },
        within))
        << "still " << status_of(device, id);
    auto entry = entry_of(device, id);
    return entry ? entry->transfer : model::Transfer{};
}

inline std::string sha256_hex(const std::string& content) {
    auto digest = platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return model::hex_encode(digest);
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.call("start_service"));
        ASSERT_TRUE(b.call("start_service"));
        auto paired = a.call("add_peer", json{{"host", "127.0.0.1"}, {"port", lib_test::test_port(1)}});
        ASSERT_TRUE(paired) << paired.error();
    }

    std::string write_file(const std::filesystem::path& relative, const std::string& content) {
        auto path = files / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string offer(const std::vector<std::string>& paths) {
        auto id = a.value("offer_files", json{{"peerId", b.id()}, {"paths", paths}});
        EXPECT_TRUE(id.is_string());
        return id.is_string() ? id.get<std::string>() : "";
    }

    // Waits until the receiver lists the offer, then accepts it into `folder`.
    void accept(const std::string& id, const std::filesystem::path& folder) {
        ASSERT_TRUE(eventually([&] { return status_of(b, id) == "offered"; })) << status_of(b, id);
        auto accepted = b.call("accept_transfer", json{{"transferId", id}, {"directory", folder.string()}});
        ASSERT_TRUE(accepted) << accepted.error();
    }

    // A connection from the first device to the second with one request written on it.
    Result<platform::TlsStream> open_request(const json& data) {
        auto peer = TRY(model::find_peer(*a.runtime, b.id()));
        auto stream = TRY(network::connect_peer(*a.runtime, peer));
        TRY(network::write_frame(stream, {{"data", data}, {"deviceId", a.id()}, {"version", 1}}));
        return stream;
    }

    // One request and its reply; an {"error": text} reply stays a value.
    json request(const json& data) {
        auto stream = open_request(data);
        if (!stream) return {{"connection", stream.error()}};
        auto reply = test_support::read_frame_value(*stream);
        return reply ? *reply : json{{"connection", reply.error()}};
    }

    // A hand-written offer of files given as name and content; the id of the transfer.
    std::string hand_offer(const std::vector<std::pair<std::string, std::string>>& contents,
                           std::vector<model::FileSpec>& specs) {
        std::string id = platform::new_uuid_v4();
        json files = json::array();
        for (const auto& [name, content] : contents) {
            specs.push_back({platform::new_uuid_v4(), name, std::to_string(content.size()), sha256_hex(content)});
            files.push_back(model::file_spec_json_value(specs.back()));
        }
        EXPECT_EQ(request({{"files", files}, {"transferId", id}, {"type", "offer"}}), (json{{"status", "offered"}}));
        return id;
    }

    // The "file" request with the token that the receiver issued; the open data connection.
    Result<platform::TlsStream> open_data_phase(const std::string& id) {
        auto token = entry_of(b, id)->token.value_or("");
        auto stream = TRY(open_request({{"token", token}, {"transferId", id}, {"type", "file"}}));
        auto ready = TRY(test_support::read_frame_value(stream));
        if (ready != json{{"ready", true}}) return fail(ready.dump());
        return stream;
    }

    static Status send_bytes(platform::Stream& stream, std::string_view bytes) {
        return stream.write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }

    // One file's header, content and acknowledgement on an open data connection.
    static json send_file(platform::TlsStream& stream, const model::FileSpec& spec, const std::string& content) {
        EXPECT_TRUE(network::write_frame(stream, {{"fileId", spec.file_id}}));
        EXPECT_TRUE(send_bytes(stream, content));
        auto ack = test_support::read_frame_value(stream);
        return ack ? *ack : json{{"connection", ack.error()}};
    }

    // The data phase of one 300,000-byte file, stopped within it: its header and first `sent`
    // bytes go out, and once the temporary file exists `stop` runs (with the transfer's id)
    // and `more` bytes follow. The sender must get the cancel's error and no file may stay;
    // the receiver's entry as it ended.
    model::Transfer stop_within_file(std::size_t sent, std::size_t more,
                                     const std::function<void(const std::string&)>& stop) {
        std::string content(300'000, 'x');
        std::vector<model::FileSpec> specs;
        auto id = hand_offer({{"x.bin", content}}, specs);
        accept(id, save.path());
        auto stream = open_data_phase(id);
        EXPECT_TRUE(stream) << stream.error();
        if (!stream) return {};
        EXPECT_TRUE(network::write_frame(*stream, {{"fileId", specs[0].file_id}}));
        EXPECT_TRUE(send_bytes(*stream, content.substr(0, sent)));
        EXPECT_TRUE(eventually([&] { return names_in(save.path()).size() == 1; }));  // the temporary file
        stop(id);
        if (more > 0) (void)send_bytes(*stream, content.substr(sent, more));
        EXPECT_EQ(test_support::read_frame_value(*stream), (json{{"error", "中止しました"}}));
        auto received = finished(b, id);
        EXPECT_EQ(received.error, "中止しました");
        EXPECT_EQ(names_in(save.path()), std::vector<std::string>{});
        return received;
    }

    lib_test::Device a{lib_test::settings_with_port(lib_test::test_port(0), "a")};
    lib_test::Device b{lib_test::settings_with_port(lib_test::test_port(1), "b")};
    test_support::TempFolder files, save;
};

}  // namespace transfer_test
