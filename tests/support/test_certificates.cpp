/*
 * Makes a P-256 key and an X.509 v3 end-entity certificate for it, named and dated by the spec.
 * The certificate is signed with its own key or with the issuer's decoded key. The output is a DER
 * certificate plus a PKCS#8 DER key, the same forms read back for an issuer, so one result can
 * issue the next.
 */
#include "support/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

std::vector<std::uint8_t> to_der(X509* cert) {
    // The first call, with nullptr, gives the encoded length; the second writes into the buffer.
    int len = i2d_X509(cert, nullptr);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::vector<std::uint8_t> key_to_pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate(const CertificateSpec& spec) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version numbers are zero-based, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert, 2);
    // The counter spans all calls in the process, so certificates made in one run get serials 1,
    // 2, 3 and so on.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Offsets are days from now: the defaults -1 and 365 give a certificate valid from a day ago
    // for a year.
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.valid_to_days * 86400L);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509_set_pubkey(cert, key);

    // Without an issuer the certificate names itself as issuer and is signed with its own key.
    X509* issuer_cert = cert;
    EVP_PKEY* issuer_key = key;
    if (spec.issuer != nullptr) {
        const unsigned char* p = spec.issuer->certificate.data();
        issuer_cert = d2i_X509(nullptr, &p, static_cast<long>(spec.issuer->certificate.size()));
        p = spec.issuer->key.data();
        issuer_key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(spec.issuer->key.size()));
    }
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_extension(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
    add_extension(cert, issuer_cert, NID_subject_alt_name, ("DNS:" + spec.dns_name).c_str());
    X509_sign(cert, issuer_key, EVP_sha256());

    TestCertificate out{to_der(cert), key_to_pkcs8(key)};
    // Only the decoded issuer copies are freed here. For a self-signed certificate issuer_cert and
    // issuer_key alias cert and key, which are freed below.
    if (spec.issuer != nullptr) {
        X509_free(issuer_cert);
        EVP_PKEY_free(issuer_key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace test_support
