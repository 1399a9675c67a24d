/*
 * Builds this device's public identity from the runtime and checks identities and hellos that
 * peers send. public_identity reads the display name and presence under the settings lock, copies
 * the device id and certificate, and derives the fingerprint from that certificate. auto_hello
 * adds the listening port. An incoming hello goes through validate_auto_hello, which checks the
 * envelope first, then validate_public_identity for the structure, fingerprint, id, name and trust
 * anchor, and last check_pinned_certificate against the peers table.
 */
#include "identity/public_identity.hpp"

#include "identity/uuid_text.hpp"
#include "model/runtime.hpp"
#include "model/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/tls.hpp"
#include "settings/settings.hpp"

namespace identity {

// The size limit counts bytes, not characters, and applies to the untrimmed name. Any byte
// sequence that does not decode rejects the name, as do C0 controls (U+0000–U+001F), DEL and the
// C1 range (U+007F–U+009F); for example "A\tB" fails at the tab, 0x09.
bool valid_display_name(const std::string& name) {
    if (settings::trim_display_name(name).empty() || name.size() > MAX_DISPLAY_NAME_SIZE) return false;
    for (std::size_t at = 0; at < name.size();) {
        auto c = model::decode_utf8(name, at);
        if (!c || c->value <= 0x1F || (c->value >= 0x7F && c->value <= 0x9F)) return false;
        // Moving on by the decoded length skips a multi-byte character whole; "é" is two bytes.
        at += c->length;
    }
    return true;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order on the
// wire.
nlohmann::ordered_json public_identity_fields(const PublicIdentity& identity) {
    nlohmann::ordered_json out;
    out["deviceId"] = identity.device_id;
    out["displayName"] = identity.display_name;
    out["presence"] = model::presence_name(identity.presence);
    out["certificate"] = identity.certificate;
    out["fingerprint"] = identity.fingerprint;
    return out;
}

nlohmann::ordered_json auto_hello_fields(const AutoHello& hello) {
    nlohmann::ordered_json out;
    out["version"] = hello.version;
    out["identity"] = public_identity_fields(hello.identity);
    out["port"] = hello.port;
    return out;
}

nlohmann::json public_identity_to_value(const PublicIdentity& identity) {
    // Converting to plain json re-sorts the keys, which gives the snapshot form rather than the
    // wire form.
    return nlohmann::json(public_identity_fields(identity));
}

std::string certificate_fingerprint(const model::Bytes& certificate) {
    return model::hex_encode(platform::sha256(certificate));
}

PublicIdentity public_identity(model::Runtime& runtime) {
    PublicIdentity out;
    {
        // The settings lock is held only for these two fields and is released before the
        // certificate is hashed.
        auto settings = runtime.settings.lock();
        out.display_name = settings->display_name;
        out.presence = settings->presence;
    }
    out.device_id = runtime.identity.device_id;
    out.certificate = runtime.identity.certificate;
    out.fingerprint = certificate_fingerprint(out.certificate);
    return out;
}

AutoHello auto_hello(model::Runtime& runtime) {
    AutoHello hello;
    hello.identity = public_identity(runtime);
    // The settings lock is taken again here, separately from the one taken inside public_identity.
    hello.port = runtime.settings.lock()->port;
    return hello;
}

Status validate_public_identity(const PublicIdentity& identity) {
    // All structural failures give the same text. The fingerprint must equal the hash recomputed
    // from the certificate, so a claimed fingerprint can never disagree with it.
    if (identity.certificate.empty() || identity.certificate.size() > MAX_CERTIFICATE_SIZE ||
        identity.fingerprint != certificate_fingerprint(identity.certificate) ||
        !parse_uuid(identity.device_id) || !valid_display_name(identity.display_name))
        return fail(INVALID_IDENTITY_TEXT);
    return platform::check_trust_anchor(identity.certificate);
}

Status validate_auto_hello(model::Runtime& runtime, const AutoHello& hello) {
    // Only version 1 is accepted and port 0 is refused. A hello that carries this device's own id
    // is also refused.
    if (hello.version != 1 || hello.port == 0 || hello.identity.device_id == runtime.identity.device_id)
        return fail(INVALID_IDENTITY_TEXT);
    TRY(validate_public_identity(hello.identity));
    return check_pinned_certificate(runtime, hello.identity);
}

Status check_pinned_certificate(model::Runtime& runtime, const PublicIdentity& identity) {
    auto db = runtime.db.lock();
    auto statement = TRY(db->prepare("SELECT certificate FROM peers WHERE id=?1"));
    statement.bind(1, identity.device_id);
    // With no stored row the device is unknown and passes. A stored certificate that differs in
    // any byte fails as changed.
    if (!TRY(statement.step())) return {};
    if (TRY(statement.blob(0)) != identity.certificate) return fail(CERTIFICATE_CHANGED_TEXT);
    return {};
}

}  // namespace identity
