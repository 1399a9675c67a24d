#pragma once
// The host configuration compiled into the program: what the desktop host needs to open the main
// window and serve the page. Built once at start-up and read only afterwards.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// One page asset as the build stored it: brotli-compressed bytes under its exact path.
struct Asset {
    std::string_view path;                  // "/index.html", "/assets/index-<hash>.js", ...
    std::span<const std::uint8_t> brotli;   // the stored stream
    std::size_t unpacked_size;
};

// What the page build leaves for the host: the assets, the script hashes the policy needs
// ("'sha256-<base64>'", computed when the program is built) and the default window icon.
struct EmbeddedAssets {
    std::span<const Asset> assets;
    std::span<const std::string_view> script_hashes;
    std::span<const std::uint8_t> icon_png;
};

// The generated source defines this from the page build output.
EmbeddedAssets embedded_assets();

struct WindowConfig {
    std::string label;
    std::string url;       // relative to the page origin: "index.html", "index.html?view=settings"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;     // 0: no minimum
    int min_height = 0;
    bool file_drops = false;   // the page receives the host's file-drop events
};

// A host command that pages may call, with the window labels allowed to call it.
struct Grant {
    std::string command;
    std::vector<std::string> windows;
};

struct HostContext {
    std::string product_name;
    std::string version;
    std::string identifier;                 // names the per-user configuration and data folders
    std::vector<WindowConfig> windows;      // created when the event loop is ready
    std::string content_security_policy;    // the script hashes are added when a document is served
    std::vector<Grant> grants;
    EmbeddedAssets assets;

    // Whether a page in the window `label` may call the host command `command`.
    bool allows(std::string_view command, std::string_view label) const;
    // The policy sent with every page response: the configured one plus the script sources.
    std::string served_policy() const;
    const Asset* find_asset(std::string_view path) const;
};

HostContext generated_context(const EmbeddedAssets& assets);

}  // namespace config
