/*
 * Wraps OpenSSL 3 calls for random identifiers, SHA-256 digests and the self-signed device
 * certificate, and turns OpenSSL failures into Result errors that carry OpenSSL's queued error
 * text. Owned OpenSSL objects live in unique_ptr aliases whose deleter calls the matching free
 * function, so every early return in generate_device_certificate releases what has been built so
 * far. The certificate is assembled in a fixed order: key, version, serial, validity, names,
 * public key and extensions, then the signature, and only then are the certificate and key encoded
 * to DER. Digest failures abort the process instead of returning an error.
 */
#include "platform/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "platform/files.hpp"

namespace platform {

namespace {

// OpenSSL frees its global state from an exit handler unless told otherwise before its first
// use. Detached threads (deliveries, notices to peers, connections still shutting down) may
// be inside OpenSSL when the program ends, and would then meet freed locks: the state is left
// to the end of the process instead.
const bool openssl_state_kept_to_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Takes the earliest queued OpenSSL error and clears the rest of the queue, so a later failure
// never reports a stale entry. With an empty queue the text is just `what`; otherwise it is
// `what`, a colon and OpenSSL's text written into the 256-byte buffer.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return std::string(what) + ": " + buffer;
}

// A stateless deleter that calls the OpenSSL free function given as a template argument.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Passes a null output pointer to the i2d-style encoder, so OpenSSL allocates the buffer itself.
// The bytes are copied into a vector and OpenSSL's buffer is freed. A zero or negative length
// counts as failure.
template <class T, class Encode>
Result<std::vector<std::uint8_t>> der(const T* object, Encode encode, std::string_view what) {
    unsigned char* data = nullptr;
    int length = encode(object, &data);
    if (length <= 0) return fail(openssl_error(what));
    std::vector<std::uint8_t> bytes(data, data + length);
    OPENSSL_free(data);
    return bytes;
}

// Builds an extension from its configuration-string form, such as "critical,CA:FALSE", with the
// certificate as both subject and issuer. It is appended at the end of the extension list (-1).
// X509_add_ext stores its own copy, so the temporary is freed on return.
Status add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        return fail(openssl_error("certificate extension"));
    return {};
}

}  // namespace

// Takes sixteen random bytes. Byte 6 gets the high nibble 4 (the version) and byte 8 gets the top
// two bits 10 (the variant). Each byte then becomes two lower-case hex digits, with hyphens before
// bytes 4, 6, 8 and 10, which gives the 36-character 8-4-4-4-12 layout.
std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes;
    random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

// Holds one EVP digest context. start() initialises or re-initialises it for SHA-256 and aborts
// when the context could not be allocated or set up.
struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> md{EVP_MD_CTX_new()};
    void start() {
        if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) std::abort();
    }
};

// A moved-from object holds a null context, so only assignment or destruction may follow.
Sha256::Sha256() : context_(std::make_unique<Context>()) { context_->start(); }
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length written is not checked; resetting the context afterwards lets the same object
    // hash new data.
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1) std::abort();
    context_->start();
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // A one-shot digest that keeps no context between calls.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
    return digest;
}

Result<DeviceCertificate> generate_device_certificate(std::string_view common_name, std::string_view dns_name) {
    // EVP_EC_gen makes a fresh key on the named curve P-256.
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(openssl_error("key generation"));

    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        return fail(openssl_error("certificate"));

    // A random positive 127-bit serial number.
    std::array<std::uint8_t, 16> serial_bytes;
    random_bytes(serial_bytes);
    // BN_bin2bn reads big-endian, so clearing the top bit of byte 0 clears bit 127 of the value,
    // and the DER INTEGER can never be negative.
    serial_bytes[0] &= 0x7F;
    BignumPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return fail(openssl_error("certificate serial number"));

    // ASN1_TIME_set_string_X509 picks UTCTime or GeneralizedTime for each date, as X.509 requires.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), "99991231235959Z") != 1)
        return fail(openssl_error("certificate validity"));

    // The subject name is edited in place through the pointer the certificate owns, then copied as
    // the issuer, which makes the certificate self-issued. A length of -1 means the common name is
    // read up to its terminating NUL.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    std::string cn(common_name);
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1)
        return fail(openssl_error("certificate subject"));

    if (X509_set_pubkey(certificate.get(), key.get()) != 1) return fail(openssl_error("certificate key"));

    // Configuration syntax for a subjectAltName holding a single DNS entry.
    std::string alt_name = "DNS:" + std::string(dns_name);
    TRY(add_extension(certificate.get(), NID_subject_alt_name, alt_name.c_str()));
    TRY(add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE"));
    TRY(add_extension(certificate.get(), NID_ext_key_usage, "serverAuth,clientAuth"));

    // X509_sign returns the signature size, so any positive value means success.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return fail(openssl_error("certificate signature"));

    // The key is converted to its PKCS#8 structure before it is encoded.
    Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
    if (!pkcs8) return fail(openssl_error("private key encoding"));

    DeviceCertificate result;
    // The lambdas adapt i2d_X509 and i2d_PKCS8_PRIV_KEY_INFO to the const-pointer call that der
    // makes.
    result.certificate = TRY(der(certificate.get(), [](const X509* x, unsigned char** out) { return i2d_X509(x, out); },
                                 "certificate encoding"));
    result.key = TRY(der(pkcs8.get(),
                         [](const PKCS8_PRIV_KEY_INFO* p, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p, out); },
                         "private key encoding"));
    return result;
}

}  // namespace platform
