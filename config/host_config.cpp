/*
 * Builds the host configuration compiled into the program and answers three questions about it:
 * whether a window may call a host command, which content policy goes with a served page, and
 * which stored asset serves a path. generated_context fills a HostContext from the fixed constants
 * and the EmbeddedAssets passed in, and the other methods only read that context afterwards.
 */
#include "host_config.hpp"

#include <algorithm>

#include "model/product.hpp"

namespace config {

namespace {

constexpr std::string_view PRODUCT_NAME = "Tamsu LAN Messenger";
constexpr std::string_view VERSION = "1.3.0";

// default-src first; scripts fall under it and under the hashes added when a document is served.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: http://asset.localhost data:";

}  // namespace

// True only when a single grant both names the command and lists the label; with the grants below,
// "window_close" from "main" is refused because that grant lists only "settings", and no grant at
// all means nothing is allowed.
bool HostContext::allows(std::string_view command, std::string_view label) const {
    return std::ranges::any_of(grants, [&](const Grant& grant) {
        return grant.command == command && std::ranges::find(grant.windows, label) != grant.windows.end();
    });
}

// The hashes are appended in stored order, each after one space; with no hashes the result is the
// configured policy followed by "; script-src 'self'".
std::string HostContext::served_policy() const {
    std::string policy = content_security_policy + "; script-src 'self'";
    for (auto hash : assets.script_hashes) {
        policy += ' ';
        policy += hash;
    }
    return policy;
}

// Linear search on the exact path; the returned pointer points into the embedded span, and nullptr
// means no asset has that path.
const Asset* HostContext::find_asset(std::string_view path) const {
    auto found = std::ranges::find(assets.assets, path, &Asset::path);
    return found == assets.assets.end() ? nullptr : &*found;
}

// Declares only the "main" window; "settings" appears solely as a grant label.
HostContext generated_context(const EmbeddedAssets& assets) {
    return HostContext{
        .product_name = std::string(PRODUCT_NAME),
        .version = std::string(VERSION),
        .identifier = std::string(model::APP_IDENTIFIER),
        .windows = {WindowConfig{
            .label = "main",
            .url = "index.html",
            .title = std::string(PRODUCT_NAME),
            .width = 1080,
            .height = 760,
            .min_width = 800,
            .min_height = 560,
            .file_drops = true,
        }},
        .content_security_policy = std::string(CONTENT_SECURITY_POLICY),
        .grants = {
            Grant{.command = "dialog_open", .windows = {"main"}},
            Grant{.command = "window_close", .windows = {"settings"}},
        },
        .assets = assets,
    };
}

}  // namespace config
