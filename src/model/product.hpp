#pragma once
// Fixed names of the product that several modules share.

#include <string_view>

namespace model {

// Reverse-domain application identifier; it names the per-user folders.
inline constexpr std::string_view APP_IDENTIFIER = "net.tamsu.lanmessenger";

// The one DNS name that every device certificate carries as its only subject-alternative
// name and that every TLS client names in its handshake.
inline constexpr std::string_view TLS_SERVER_NAME = "tamsu-lan-messenger.local";

}  // namespace model
