/*
 * Tests how public identities are validated and how the PublicIdentity and AutoHello records are
 * written and read. A table applies one change at a time to a valid identity and expects each case
 * either to pass or to fail with one shared error text. A certificate that passes the size check
 * is then expected to fail with the TLS layer's own error. Further tests check the field order and
 * round trip of both records, and the error texts the AutoHello reader gives for malformed JSON.
 */
#include <gtest/gtest.h>

#include "identity/public_identity.hpp"
#include "platform/tls.hpp"
#include "support/test_certificates.hpp"

namespace {

identity::PublicIdentity valid_identity() {
    // The test certificate is made once and reused; each call still returns a new identity whose
    // fingerprint is computed from that certificate, so the valid case passes.
    static const auto cert = test_support::make_test_certificate();
    identity::PublicIdentity id;
    id.device_id = "3b241101-e2bb-4255-8caf-4136c566a962";
    id.display_name = "会議室のPC";
    id.certificate = cert.certificate;
    id.fingerprint = identity::certificate_fingerprint(id.certificate);
    return id;
}

std::string upper(std::string s) {
    // Each char is cast to unsigned char before std::toupper, because a negative char, such as a
    // byte of the UTF-8 name, is undefined for it.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(PublicIdentityValidation, ChecksSizeFingerprintIdNameAndCertificate) {
    const std::string invalid = "端末の接続情報が不正です";
    struct Case {
        const char* what;
        void (*change)(identity::PublicIdentity&);
        bool ok;
    };
    // The device id cases show that braces, a urn:uuid: prefix, upper case and 32 digits without
    // dashes are all accepted. The name limit counts bytes: 256 bytes pass and 257 fail. A
    // no-break space is allowed, but tab, U+007F and U+0085 are not.
    const Case cases[] = {
        {"valid", [](identity::PublicIdentity&) {}, true},
        {"fingerprint in upper case", [](identity::PublicIdentity& id) { id.fingerprint = upper(id.fingerprint); }, false},
        {"id in braces", [](identity::PublicIdentity& id) { id.device_id = "{" + id.device_id + "}"; }, true},
        {"id as URN", [](identity::PublicIdentity& id) { id.device_id = "urn:uuid:" + id.device_id; }, true},
        {"id in upper case", [](identity::PublicIdentity& id) { id.device_id = upper(id.device_id); }, true},
        {"id of 32 digits", [](identity::PublicIdentity& id) { id.device_id = "3b241101e2bb42558caf4136c566a962"; }, true},
        {"id no UUID", [](identity::PublicIdentity& id) { id.device_id = "device-1"; }, false},
        {"name of 256 bytes", [](identity::PublicIdentity& id) { id.display_name = std::string(256, 'a'); }, true},
        {"name of 257 bytes", [](identity::PublicIdentity& id) { id.display_name = std::string(257, 'a'); }, false},
        {"name of spaces", [](identity::PublicIdentity& id) { id.display_name = "   \u3000"; }, false},
        {"name with tab", [](identity::PublicIdentity& id) { id.display_name = "a\tb"; }, false},
        {"name with U+0085", [](identity::PublicIdentity& id) { id.display_name = "a\u0085b"; }, false},
        {"name with U+007F", [](identity::PublicIdentity& id) { id.display_name = "a\x7f"; }, false},
        {"name with no-break space", [](identity::PublicIdentity& id) { id.display_name = "a\u00a0b"; }, true},
        {"empty certificate", [](identity::PublicIdentity& id) { id.certificate.clear(); }, false},
        {"certificate of 16385 bytes",
         [](identity::PublicIdentity& id) {
             // The fingerprint is computed again after the certificate changes, so only the
             // certificate size can fail.
             id.certificate.assign(16385, 0x30);
             id.fingerprint = identity::certificate_fingerprint(id.certificate);
         },
         false},
    };
    for (const auto& c : cases) {
        auto id = valid_identity();
        c.change(id);
        auto result = identity::validate_public_identity(id);
        EXPECT_EQ(result.has_value(), c.ok) << c.what;
        // The error text is only compared when the case failed as expected, so a wrong result is
        // reported just once, by the check above.
        if (!c.ok && !result) {
            EXPECT_EQ(result.error(), invalid) << c.what;
        }
    }
    // Checks 1 to 6 pass, the certificate is refused by the TLS layer with its own text.
    auto id = valid_identity();
    // 16384 bytes is one below the 16385 that the table refuses, so the size check passes and only
    // check_trust_anchor can refuse these bytes.
    id.certificate.assign(16384, 0x30);
    id.fingerprint = identity::certificate_fingerprint(id.certificate);
    auto result = identity::validate_public_identity(id);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error(), invalid);
    EXPECT_EQ(result.error(), platform::check_trust_anchor(id.certificate).error());
}

TEST(PublicIdentityRecord, WireFormInDeclaredOrderAndReadBack) {
    auto id = valid_identity();
    // A two-byte certificate keeps the expected text short; it is written as an array of byte
    // numbers.
    id.certificate = {48, 130};
    id.presence = model::Presence::Busy;
    EXPECT_EQ(identity::public_identity_fields(id).dump(),
              R"({"deviceId":"3b241101-e2bb-4255-8caf-4136c566a962","displayName":"会議室のPC","presence":"busy",)"
              R"("certificate":[48,130],"fingerprint":")" + id.fingerprint + R"("})");
    // The value form starts with "certificate", while the fields form above starts with
    // "deviceId".
    EXPECT_EQ(identity::public_identity_to_value(id).begin().key(), "certificate");
    auto back = model::read_json_text<identity::PublicIdentity>(identity::public_identity_fields(id).dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, id);
    // The AutoHello is built as version 1, the identity, and port 24250, the same order as its
    // JSON fields.
    identity::AutoHello hello{1, id, 24250};
    auto hello_back = model::read_json_text<identity::AutoHello>(identity::auto_hello_fields(hello).dump());
    ASSERT_TRUE(hello_back) << hello_back.error();
    EXPECT_EQ(*hello_back, hello);
    auto other = hello;
    // Changing only the presence must make the records unequal, so presence takes part in the
    // comparison.
    other.identity.presence = model::Presence::Away;
    EXPECT_FALSE(other == hello);
}

TEST(AutoHelloRecord, ReaderRefusals) {
    // The reader does not validate: an id of "x" and a fingerprint of "f" are read without error,
    // and a missing presence reads as Online.
    const std::string identity_text = R"({"deviceId":"x","displayName":"n","certificate":[1],"fingerprint":"f"})";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"version":1,"identity":)" + identity_text + R"(,"port":1})", ""},
        {R"({"version":256,"identity":)" + identity_text + R"(,"port":1})", "invalid value: integer `256`, expected u8"},
        {R"({"version":1,"identity":)" + identity_text + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"version":1,"identity":)" + identity_text + "}", "missing field `port`"},
        {"5", "invalid type: integer `5`, expected struct AutoHello"},
        {"[1]", "invalid length 1, expected struct AutoHello with 3 elements"},
        {R"([1,["x","n"]])", "invalid length 3, expected struct PublicIdentity with 5 elements"},
    };
    for (const auto& c : cases) {
        auto hello = model::read_json_text<identity::AutoHello>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(hello) << hello.error();
            EXPECT_EQ(hello->identity.presence, model::Presence::Online);
        } else {
            ASSERT_FALSE(hello) << c.text;
            // Only the start of each error, as long as the expected text, is compared, so any text
            // the reader adds after it does not matter.
            EXPECT_EQ(hello.error().substr(0, c.error.size()), c.error) << hello.error();
        }
    }
}

}  // namespace
