#pragma once
// What a device shows of itself to peers, and how such a claim is tested: the
// PublicIdentity and AutoHello records, the certificate fingerprint, the two
// validators and the pin of a device id to its stored certificate.

#include <cstdint>
#include <string>

#include "model/json.hpp"
#include "model/records.hpp"
#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace identity {

inline constexpr std::size_t MAX_CERTIFICATE_SIZE = 16'384;
inline constexpr std::size_t MAX_DISPLAY_NAME_SIZE = 256;

inline constexpr const char* INVALID_IDENTITY_TEXT = "端末の接続情報が不正です";
inline constexpr const char* CERTIFICATE_CHANGED_TEXT = "端末の接続情報が変更されています";

struct PublicIdentity {
    std::string device_id;
    std::string display_name;
    model::Presence presence = model::Presence::Online;
    model::Bytes certificate;  // DER
    std::string fingerprint;   // certificate_fingerprint(certificate)

    bool operator==(const PublicIdentity&) const = default;
};

struct AutoHello {
    std::uint8_t version = 1;
    PublicIdentity identity;
    std::uint16_t port = 0;

    // Version, port and every identity field, byte for byte.
    bool operator==(const AutoHello&) const = default;
};

// Declared key order: the wire form.
nlohmann::ordered_json public_identity_fields(const PublicIdentity& identity);
nlohmann::ordered_json auto_hello_fields(const AutoHello& hello);
// Keys in ascending byte order (the snapshot).
nlohmann::json public_identity_to_value(const PublicIdentity& identity);

// SHA-256 of the DER certificate as 64 lower-case hexadecimal digits.
std::string certificate_fingerprint(const model::Bytes& certificate);

// This device, with the display name, presence and port of the moment.
PublicIdentity public_identity(model::Runtime& runtime);
AutoHello auto_hello(model::Runtime& runtime);

// A display name a peer may show: not blank, within MAX_DISPLAY_NAME_SIZE, no control character.
bool valid_display_name(const std::string& name);

Status validate_public_identity(const PublicIdentity& identity);
Status validate_auto_hello(model::Runtime& runtime, const AutoHello& hello);
// A stored device id must present the certificate stored with it.
Status check_pinned_certificate(model::Runtime& runtime, const PublicIdentity& identity);

}  // namespace identity

namespace model {

template <>
struct JsonRecord<identity::PublicIdentity> {
    static constexpr std::string_view name = "PublicIdentity";
    static constexpr JsonField<identity::PublicIdentity> fields[] = {
        json_field<&identity::PublicIdentity::device_id>("deviceId", JsonNeed::Required),
        json_field<&identity::PublicIdentity::display_name>("displayName", JsonNeed::Required),
        json_field<&identity::PublicIdentity::presence>("presence", JsonNeed::Optional),
        json_field<&identity::PublicIdentity::certificate>("certificate", JsonNeed::Required),
        json_field<&identity::PublicIdentity::fingerprint>("fingerprint", JsonNeed::Required),
    };
};

template <>
struct JsonRecord<identity::AutoHello> {
    static constexpr std::string_view name = "AutoHello";
    static constexpr JsonField<identity::AutoHello> fields[] = {
        json_field<&identity::AutoHello::version>("version", JsonNeed::Required),
        json_field<&identity::AutoHello::identity>("identity", JsonNeed::Required),
        json_field<&identity::AutoHello::port>("port", JsonNeed::Required),
    };
};

}  // namespace model
