/*
 * Checks network::register_peer, which records a peer from an identity hello and the address that
 * hello came from, both in the runtime's peer map and in the peers table. A shared fixture
 * installs a recording app handle before each test and copies out the single entry stored under
 * PEER_ID. The first test walks a table of prior entries to show which address survives and which
 * fields carry over. The second shows the refusals for a changed certificate and for a new device
 * once the table holds 1000 rows. In both tests the handle's event count rises once per successful
 * registration.
 */
#include <gtest/gtest.h>

#include "identity/public_identity.hpp"
#include "network/registration.hpp"
#include "support/recording_app_handle.hpp"
#include "support/runtime.hpp"
#include "support/test_certificates.hpp"

namespace {

const std::string PEER_ID = "7c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Builds a hello for PEER_ID whose fingerprint is computed from the given certificate. Name and
// presence default to the values the tests expect to find stored after a registration.
identity::AutoHello hello_of(const model::Bytes& certificate, const std::string& name = "peer",
                             model::Presence presence = model::Presence::Away) {
    identity::AutoHello hello;
    hello.identity = {PEER_ID, name, presence, certificate, identity::certificate_fingerprint(certificate)};
    hello.port = 24250;
    return hello;
}

class Registration : public ::testing::Test {
protected:
    // Installs the recording handle before any registration runs, so every event the tests count
    // lands in it.
    void SetUp() override { *runtime->app_handle.lock() = handle; }
    // Copies the stored peer out while the lock is held and returns nullopt when PEER_ID is
    // absent, so assertions never read the map unlocked.
    std::optional<model::Peer> entry() {
        auto peers = runtime->peers.lock();
        auto it = peers->find(PEER_ID);
        return it == peers->end() ? std::nullopt : std::optional(it->second);
    }
    std::shared_ptr<model::Runtime> runtime = test_support::make_runtime();
    std::shared_ptr<test_support::RecordingAppHandle> handle = std::make_shared<test_support::RecordingAppHandle>();
    // One certificate per test; the first test reuses it in every case, so the stored and incoming
    // certificates always match there.
    test_support::TestCertificate cert = test_support::make_test_certificate();
};

TEST_F(Registration, ChoosesTheAddressToKeepAndCarriesLatencyOnlyWithIt) {
    const std::uint64_t now = model::now_secs();
    // Each case gives the entry present before registration (or none), the address the hello
    // arrived from, the host and port expected afterwards, and whether the old latency survives.
    struct Case {
        const char* what;
        std::optional<model::Peer> before;
        std::string host;
        std::uint16_t port;
        std::string kept_host;
        std::uint16_t kept_port;
        bool latency_kept;
    };
    // Every prior entry has name old, presence Online, latency 3.5 and unread 4. These values let
    // the assertions tell which fields registration overwrote and which it kept.
    auto peer = [&](std::string host, std::uint16_t port, bool trusted, std::uint64_t seen) {
        return model::Peer{PEER_ID, "old", model::Presence::Online, host, port, trusted, 3.5, seen, 4};
    };
    // Read with the assertions: a private address seen 10 s ago beats a public one and keeps its
    // latency. The same host with another port takes the new port and drops latency. An address
    // seen 90 s ago is replaced, and an untrusted entry takes the new address even though it was
    // seen 10 s ago.
    const Case cases[] = {
        {"new device", std::nullopt, "192.168.1.30", 24250, "192.168.1.30", 24250, false},
        {"fresh private kept over public", peer("192.168.1.20", 24250, true, now - 10), "203.0.113.7", 24251,
         "192.168.1.20", 24250, true},
        {"same host, other port", peer("192.168.1.20", 24250, true, now - 10), "192.168.1.20", 24251, "192.168.1.20",
         24251, false},
        {"stale address replaced", peer("192.168.1.20", 24250, true, now - 90), "203.0.113.7", 24250, "203.0.113.7",
         24250, false},
        {"forgotten entry takes the pairing's address", peer("192.168.1.20", 24250, false, now - 10), "203.0.113.7",
         24250, "203.0.113.7", 24250, false},
    };
    for (const auto& c : cases) {
        // Only the in-memory map is cleared between cases; the peers table keeps the row written
        // by the previous case.
        runtime->peers.lock()->clear();
        if (c.before) (*runtime->peers.lock())[PEER_ID] = *c.before;
        ASSERT_TRUE(network::register_peer(*runtime, hello_of(cert.certificate), c.host, c.port)) << c.what;
        auto after = entry();
        ASSERT_TRUE(after) << c.what;
        EXPECT_EQ(after->host, c.kept_host) << c.what;
        EXPECT_EQ(after->port, c.kept_port) << c.what;
        EXPECT_EQ(after->display_name, "peer") << c.what;
        EXPECT_EQ(after->presence, model::Presence::Away) << c.what;
        // Trusted is expected in every case, including the one whose prior entry was untrusted.
        EXPECT_TRUE(after->trusted) << c.what;
        EXPECT_EQ(after->latency_ms.has_value(), c.latency_kept) << c.what;
        // Unread carries over from the prior entry (4) and starts at 0 for a new device.
        EXPECT_EQ(after->unread, c.before ? 4u : 0u) << c.what;
        // last_seen is refreshed only when the incoming address won. When the old address is kept,
        // its timestamp stays as it was, e.g. now - 10 in the private-over-public case.
        if (c.kept_host == c.host) {
            EXPECT_GE(after->last_seen, now) << c.what;
        } else {
            EXPECT_EQ(after->last_seen, c.before->last_seen) << c.what;
        }
        // The stored row must agree with the in-memory entry on host and port, and must carry the
        // new name.
        auto db = runtime->db.lock();
        auto row = db->prepare("SELECT host,port,name FROM peers WHERE id=?1").value();
        row.bind(1, PEER_ID);
        ASSERT_TRUE(row.step().value());
        EXPECT_EQ(row.text(0).value(), c.kept_host) << c.what;
        EXPECT_EQ(row.integer(1).value(), c.kept_port) << c.what;
        EXPECT_EQ(row.text(2).value(), "peer") << c.what;
    }
    // All five cases registered successfully, one event each.
    EXPECT_EQ(handle->events.load(), 5);
}

TEST_F(Registration, RefusesAChangedCertificateAndANewDeviceBeyondTheLimit) {
    ASSERT_TRUE(network::register_peer(*runtime, hello_of(cert.certificate), "192.168.1.30", 24250));
    auto other = test_support::make_test_certificate();
    // Same device id with a different certificate: the registration is refused, and the stored
    // entry keeps its old name.
    auto changed = network::register_peer(*runtime, hello_of(other.certificate, "impostor"), "192.168.1.31", 1);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "端末の接続情報が変更されています");
    EXPECT_EQ(entry()->display_name, "peer");

    {
        auto db = runtime->db.lock();
        // The recursive CTE counts i from 1 to 999, so 999 filler rows join the one registered
        // peer.
        ASSERT_TRUE(db->execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<999) "
                                       "INSERT INTO peers SELECT 'filler-'||i,'f','10.0.0.1',1,x'00' FROM n;"));
    }
    // 1000 rows: the stored device still registers, a new one is refused.
    EXPECT_TRUE(network::register_peer(*runtime, hello_of(cert.certificate, "renamed"), "192.168.1.30", 24250));
    auto fresh = hello_of(other.certificate);
    // A device id not yet stored, so the registration goes down the new-device path that the limit
    // applies to.
    fresh.identity.device_id = "8d2e3f4a-5b6c-4d7e-8f90-a1b2c3d4e5f6";
    auto full = network::register_peer(*runtime, fresh, "192.168.1.32", 24250);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "接続端末数の上限に達しました");
    // The refused device leaves no in-memory entry either.
    EXPECT_FALSE(runtime->peers.lock()->contains(fresh.identity.device_id));
    EXPECT_EQ(handle->events.load(), 2) << "only the two registrations that succeeded";
}

}  // namespace
