/*
 * Checks the platform crypto helpers: UUID generation, SHA-256 both in one shot and streamed, and
 * the self-signed device certificate. The certificate is parsed back with OpenSSL and checked
 * field by field for key, signature, names, usage and validity. hex renders a digest as lowercase
 * hex for comparison with known vectors. The certificate test frees every OpenSSL object it
 * creates at the end.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <regex>
#include <set>

#include "model/product.hpp"
#include "platform/crypto.hpp"

namespace {

// Each byte becomes two digits, high nibble first; e.g. 0xba gives ba.
std::string hex(const platform::Sha256Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (auto b : digest) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

TEST(Crypto, UuidsAreVersion4LowerCaseAndFresh) {
    std::set<std::string> seen;
    // The regex fixes the version digit at 4 and the variant digit to 8, 9, a or b. 100 distinct
    // values show that each id is fresh.
    for (int i = 0; i < 100; ++i) {
        std::string id = platform::new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, Sha256OneShotAndStreaming) {
    const std::string abc = "abc";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    // The well-known SHA-256 vectors for abc and for the empty input.
    EXPECT_EQ(hex(platform::sha256(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(platform::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    platform::Sha256 streaming;
    // Splitting abc after one byte must give the same digest as hashing it whole.
    streaming.update(bytes.first(1));
    streaming.update(bytes.subspan(1));
    EXPECT_EQ(streaming.finish(), platform::sha256(bytes));
    EXPECT_EQ(streaming.finish(), platform::sha256({})) << "finish starts over";
}

TEST(Crypto, DeviceCertificateIsSelfSignedForBothRolesAndNeverExpires) {
    auto generated = platform::generate_device_certificate("device-id", model::TLS_SERVER_NAME);
    ASSERT_TRUE(generated) << generated.error();
    const unsigned char* p = generated->certificate.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(generated->certificate.size()));
    ASSERT_NE(certificate, nullptr);
    // d2i_X509 advanced p past the certificate, so p is pointed at the key bytes before the next
    // parse.
    p = generated->key.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(generated->key.size()));
    ASSERT_NE(info, nullptr) << "the key is a PKCS#8 document";
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    ASSERT_NE(key, nullptr);

    // The key pairs with the certificate and verifies its signature; it is an EC key, and the
    // signature uses ECDSA with SHA-256.
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    EXPECT_EQ(X509_verify(certificate, key), 1) << "signed by its own key";
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);

    char name[128];
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    EXPECT_STREQ(name, "device-id");
    // Subject equals issuer, and TLS_SERVER_NAME matches the certificate's single subject
    // alternative name.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
    EXPECT_EQ(X509_check_host(certificate, model::TLS_SERVER_NAME.data(), model::TLS_SERVER_NAME.size(), 0, nullptr), 1);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
    GENERAL_NAMES_free(names);

    // The certificate is not a CA and may be used for both server and client TLS authentication.
    EXPECT_EQ(X509_check_ca(certificate), 0) << "CA:FALSE";
    EXPECT_TRUE(X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER);
    EXPECT_TRUE(X509_get_extended_key_usage(certificate) & XKU_SSL_CLIENT);

    ASN1_TIME* early = ASN1_TIME_new();
    ASN1_TIME* late = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(early, "19750101000000Z");
    ASN1_TIME_set_string_X509(late, "99991231235959Z");
    // The validity bounds must equal the fixed notBefore and notAfter times exactly.
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(certificate), early), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(certificate), late), 0);
    ASN1_TIME_free(early);
    ASN1_TIME_free(late);

    // A second generation with the same inputs yields a different certificate and a different key.
    auto other = platform::generate_device_certificate("device-id", model::TLS_SERVER_NAME);
    EXPECT_NE(other->certificate, generated->certificate);
    EXPECT_NE(other->key, generated->key);

    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_free(certificate);
}

}  // namespace
