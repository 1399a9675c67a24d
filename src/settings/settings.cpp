#include "settings/settings.hpp"

#include <algorithm>
#include <mutex>

#include "discovery/interfaces.hpp"
#include "model/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace settings {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The common frame of the setters: change a copy, write it, then keep it. Setters run on the
// window thread and on a task at once; Runtime.settings_writes orders them from the copy to
// the keeping, so no change is lost and the file is written in the order of the changes.
// Runtime.settings is held only to copy and to keep: its readers (the snapshot) never wait
// for the file's flushes, and see the old value until the new file is in place.
template <class Change>
Result<model::Settings> replace_settings(model::Runtime& runtime, Change change) {
    std::lock_guard writes(runtime.settings_writes);
    model::Settings updated = *runtime.settings.lock();
    change(updated);
    TRY(write_file(runtime, updated));
    *runtime.settings.lock() = updated;
    return updated;
}

}  // namespace

std::string trim_display_name(std::string_view name) {
    std::size_t begin = 0;
    std::size_t end = name.size();
    while (begin < end) {
        auto point = model::decode_utf8(name, begin);
        if (!point || !is_white_space(point->value)) break;
        begin += point->length;
    }
    while (end > begin) {
        auto point = model::decode_utf8_before(name, end);
        if (!point || !is_white_space(point->value)) break;
        end -= point->length;
    }
    return std::string(name.substr(begin, end - begin));
}

Status write_file(const model::Runtime& runtime, const model::Settings& settings) {
    const auto temporary = runtime.config_dir / (".settings-" + platform::new_uuid_v4() + ".tmp");
    auto attempt = [&]() -> Status {
        TRY(platform::write_new_file(temporary, 0600, model::settings_to_pretty_text(settings)));
        TRY(platform::rename_file(temporary, runtime.config_dir / SETTINGS_FILE_NAME));
        return {};
    };
    if (auto written = attempt(); !written) {
        (void)platform::remove_file(temporary);
        return written;
    }
    // The rename has happened: the new file is in place. Flushing the folder only makes
    // the rename survive a crash sooner, so its failure changes nothing here.
    (void)platform::sync_folder(runtime.config_dir);
    return {};
}

Status set_presence(model::Runtime& runtime, model::Presence presence) {
    TRY(replace_settings(runtime, [&](model::Settings& s) { s.presence = presence; }));
    model::notify_state_changed(runtime);
    return {};
}

Status set_interface_enabled(model::Runtime& runtime, std::string_view name, bool enabled) {
    const auto interfaces = TRY(discovery::local_interfaces());
    bool known = std::any_of(interfaces.begin(), interfaces.end(),
                             [&](const model::LocalInterface& i) { return i.name == name; });
    if (!known) return fail("インターフェースが見つかりません。表示を更新してください");
    TRY(replace_settings(runtime, [&](model::Settings& s) {
        std::erase(s.disabled_interfaces, std::string(name));
        if (!enabled) s.disabled_interfaces.emplace_back(name);
    }));
    return {};
}

Status save(model::Runtime& runtime, const model::Settings& given) {
    if (given.port == 0) return fail("ポートは1〜65535で指定してください");
    TRY(replace_settings(runtime, [&](model::Settings& s) { s.port = given.port; }));
    model::notify_state_changed(runtime);
    return {};
}

Result<model::Settings> set_display_name(model::Runtime& runtime, std::string_view name) {
    std::string trimmed = trim_display_name(name);
    bool valid = !trimmed.empty() && trimmed.size() <= MAX_DISPLAY_NAME_BYTES;
    for (std::size_t i = 0; valid && i < trimmed.size();) {
        auto point = model::decode_utf8(trimmed, i);
        valid = point && !is_control(point->value);
        if (point) i += point->length;
    }
    if (!valid) return fail("名前は空白以外の文字を含む256バイト以内で入力してください");
    auto updated = TRY(replace_settings(runtime, [&](model::Settings& s) { s.display_name = trimmed; }));
    model::notify_state_changed(runtime);
    return updated;
}

Result<model::Presence> read_presence_argument(const nlohmann::json& value) {
    return model::read_json_value<model::Presence>(value);
}

Result<model::Settings> read_settings_argument(const nlohmann::json& value) {
    return model::read_json_value<model::Settings>(value);
}

}  // namespace settings
