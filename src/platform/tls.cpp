#include "platform/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace platform {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The oldest error of this thread's OpenSSL queue as text; the queue is then cleared.
std::string openssl_error_text(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Decoding a certificate or key costs OpenSSL 3 far more than a handshake's
// signatures, and every connection meets the same few certificates again (the
// own one, the pinned ones), so decoded objects are kept by their exact bytes.
// They are never changed after decoding; a full cache simply starts over.
// A cache is never destroyed: detached threads (deliveries, notices to peers) may still
// decode while the program exits.
template <class T>
class DecodedCache {
public:
    std::shared_ptr<T> find(const Bytes& der) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(der);
        return it == entries_.end() ? nullptr : it->second;
    }
    void insert(const Bytes& der, std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= LIMIT) entries_.clear();
        entries_.emplace(der, std::move(value));
    }

private:
    static constexpr std::size_t LIMIT = 2048;  // all pinned peers and then some
    std::mutex mutex_;
    std::map<Bytes, std::shared_ptr<T>> entries_;
};

Result<X509Ptr> parse_certificate(const Bytes& der) {
    static auto& cache = *new DecodedCache<X509>;  // see DecodedCache
    if (auto cached = cache.find(der)) return cached;
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509Free{});
    if (!cert) return fail(openssl_error_text("certificate could not be parsed"));
    if (p != der.data() + der.size()) return fail("certificate followed by trailing data");
    if (X509_get0_pubkey(cert.get()) == nullptr) return fail(openssl_error_text("certificate has no usable public key"));
    cache.insert(der, cert);
    return cert;
}

Result<KeyPtr> parse_private_key(const Bytes& der) {
    static auto& cache = *new DecodedCache<EVP_PKEY>;  // see DecodedCache
    if (auto cached = cache.find(der)) return cached;
    ERR_clear_error();
    const unsigned char* p = der.data();
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), KeyFree{});
    if (!key) return fail(openssl_error_text("private key could not be parsed"));
    cache.insert(der, key);
    return key;
}

}  // namespace

struct TlsConfig::State {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::vector<X509Ptr> anchors;
    bool client = false;
    std::string server_name;
};

struct TlsStream::Connection {
    std::shared_ptr<TlsConfig::State> config;  // keeps the anchors alive for the callback
    Socket socket;
    std::unique_ptr<SSL, SslFree> ssl;
};

namespace {

// Accepts the presented end-entity certificate when an anchor is its issuer
// (subject equals its issuer name and the anchor's key verifies its
// signature), it is within its validity period and, on the client, it names
// the expected server name.
int verify_against_anchors(X509_STORE_CTX* store, void* arg) {
    const auto* state = static_cast<const TlsConfig::State*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    bool issued = false;
    for (const auto& anchor : state->anchors) {
        if (X509_NAME_cmp(X509_get_subject_name(anchor.get()), X509_get_issuer_name(leaf)) == 0 &&
            X509_verify(leaf, X509_get0_pubkey(anchor.get())) == 1) {
            issued = true;
            break;
        }
    }
    ERR_clear_error();  // failed signature checks of other anchors are no error of the handshake
    if (!issued) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        return 0;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_NOT_YET_VALID);
        return 0;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_HAS_EXPIRED);
        return 0;
    }
    if (state->client && X509_check_host(leaf, state->server_name.data(), state->server_name.size(),
                                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_WILDCARDS,
                                         nullptr) != 1) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

Result<TlsConfig> make_config(bool client, const Bytes& certificate, const Bytes& key,
                              const std::vector<Bytes>& anchors, std::string server_name) {
    auto state = std::make_shared<TlsConfig::State>();
    state->client = client;
    state->server_name = std::move(server_name);
    for (const auto& der : anchors) state->anchors.push_back(TRY(parse_certificate(der)));
    if (state->anchors.empty()) return fail("no trust anchors were given");

    ERR_clear_error();
    state->ctx.reset(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
    SSL_CTX* ctx = state->ctx.get();
    if (ctx == nullptr) return fail(openssl_error_text("TLS context could not be created"));
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return fail(openssl_error_text("TLS versions could not be set"));
    // Nothing of one connection may serve the next: no session cache, no tickets.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);

    auto own_certificate = TRY(parse_certificate(certificate));
    auto own_key = TRY(parse_private_key(key));
    if (SSL_CTX_use_certificate(ctx, own_certificate.get()) != 1)
        return fail(openssl_error_text("own certificate could not be used"));
    if (SSL_CTX_use_PrivateKey(ctx, own_key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return fail(openssl_error_text("own private key could not be used"));

    SSL_CTX_set_verify(ctx, client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_against_anchors, state.get());
    return TlsConfig(std::move(state));
}

// OpenSSL's text for an end of the stream without a closure alert.
std::string unexpected_end_text() {
    char buffer[256] = {};
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING), buffer, sizeof buffer);
    return buffer;
}

// The text of a failed SSL call, read at once (errno and the queue are thread state).
std::string ssl_failure_text(SSL* ssl, int ret) {
    int saved_errno = errno;
    int kind = SSL_get_error(ssl, ret);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        // The socket's read or write time-out ran out: never retried.
        return os_error_text(ETIMEDOUT);
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        // A half-closing stream meets every end so, with or without a closure alert; this
        // program never sends one, so the end reads as it does without half-closing.
        if ((SSL_get_options(ssl) & SSL_OP_IGNORE_UNEXPECTED_EOF) != 0) return unexpected_end_text();
        return std::string(END_OF_STREAM_TEXT);
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() != 0) break;
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return os_error_text(ETIMEDOUT);
        return saved_errno != 0 ? os_error_text(saved_errno) : std::string(END_OF_STREAM_TEXT);
    default:
        break;
    }
    std::string text = openssl_error_text("TLS failure");
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

// Records are written to the socket through a buffer that each write_all empties, so the
// records of one write leave in one system call; reads take whatever has arrived, several
// records at a time.
constexpr long WRITE_BUFFER_SIZE = 128 * 1024;
constexpr std::size_t READ_BUFFER_SIZE = 128 * 1024;

bool attach_socket(SSL* ssl, const Socket& socket) {
    BIO* socket_bio = BIO_new_socket(socket.get(), BIO_NOCLOSE);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (socket_bio == nullptr || buffer == nullptr || BIO_set_write_buffer_size(buffer, WRITE_BUFFER_SIZE) != 1) {
        BIO_free(socket_bio);
        BIO_free(buffer);
        return false;
    }
    BIO_up_ref(socket_bio);  // one reference for each side: the SSL frees both
    SSL_set_bio(ssl, socket_bio, BIO_push(buffer, socket_bio));
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, READ_BUFFER_SIZE);
    return true;
}

Result<TlsStream> handshake(const TlsConfig& config, Socket socket) {
    ignore_sigpipe();
    ERR_clear_error();
    auto connection = std::make_unique<TlsStream::Connection>();
    connection->config = config.state();
    connection->socket = std::move(socket);
    connection->ssl.reset(SSL_new(config.state()->ctx.get()));
    SSL* ssl = connection->ssl.get();
    if (ssl == nullptr || !attach_socket(ssl, connection->socket))
        return fail(openssl_error_text("TLS connection could not be created"));
    int ret;
    if (config.state()->client) {
        if (SSL_set_tlsext_host_name(ssl, config.state()->server_name.c_str()) != 1)
            return fail(openssl_error_text("server name could not be set"));
        errno = 0;
        ret = SSL_connect(ssl);
    } else {
        errno = 0;
        ret = SSL_accept(ssl);
    }
    if (ret != 1) return fail(ssl_failure_text(ssl, ret));
    return TlsStream(std::move(connection));
}

}  // namespace

Status check_trust_anchor(const Bytes& der) {
    TRY(parse_certificate(der));
    return {};
}

Result<TlsConfig> client_config(const Bytes& certificate, const Bytes& key, const std::vector<Bytes>& anchors,
                                const std::string& server_name) {
    return make_config(true, certificate, key, anchors, server_name);
}

Result<TlsConfig> server_config(const Bytes& certificate, const Bytes& key, const std::vector<Bytes>& anchors) {
    return make_config(false, certificate, key, anchors, {});
}

Result<TlsStream> tls_connect(const TlsConfig& config, Socket socket) { return handshake(config, std::move(socket)); }

Result<TlsStream> tls_accept(const TlsConfig& config, Socket socket) { return handshake(config, std::move(socket)); }

TlsStream::TlsStream(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
// No closure alert: the SSL is freed without SSL_shutdown, then the socket closes.
TlsStream::~TlsStream() = default;

Status TlsStream::read_exact(std::span<std::byte> out) {
    SSL* ssl = connection_->ssl.get();
    std::size_t done = 0;
    while (done < out.size()) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        int ret = SSL_read_ex(ssl, out.data() + done, out.size() - done, &n);
        if (ret != 1) return fail(ssl_failure_text(ssl, ret));
        done += n;
    }
    return {};
}

Status TlsStream::write_all(std::span<const std::byte> data) {
    if (data.empty()) return {};
    SSL* ssl = connection_->ssl.get();
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE a successful call has written everything.
    int ret = SSL_write_ex(ssl, data.data(), data.size(), &n);
    if (ret != 1) return fail(ssl_failure_text(ssl, ret));
    errno = 0;
    if (BIO_flush(SSL_get_wbio(ssl)) != 1) {
        int saved_errno = errno;
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return fail(os_error_text(ETIMEDOUT));
        return fail(saved_errno != 0 ? os_error_text(saved_errno) : openssl_error_text("TLS failure"));
    }
    return {};
}

// write_all leaves nothing buffered.
Status TlsStream::flush() { return {}; }

// An end without closure alert is then no fatal error, which would send an alert of its own
// and refuse every later write.
void TlsStream::allow_half_close() { SSL_set_options(connection_->ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF); }

std::optional<Bytes> TlsStream::peer_certificate() const {
    X509* cert = SSL_get0_peer_certificate(connection_->ssl.get());
    if (cert == nullptr) return std::nullopt;
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

const Socket& TlsStream::socket() const { return connection_->socket; }

}  // namespace platform
