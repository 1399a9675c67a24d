// Feeds arbitrary text to the record readers of the stored files and rows; whatever they
// accept must write back and read again to the same record, and any JSON value likewise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/records.hpp"
#include "model/transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = model::read_settings(text)) {
        auto again = model::read_settings(model::settings_to_pretty_text(*settings));
        if (!again || !(*again == *settings)) std::abort();
    }
    if (auto identity = model::read_identity(text)) {
        auto again = model::read_identity(model::identity_to_text(*identity));
        if (!again || !(*again == *identity)) std::abort();
    }
    if (auto transfer = model::read_transfer(text)) {
        auto again = model::read_transfer(model::transfer_row_json(*transfer));
        if (!again || !(*again == *transfer)) std::abort();
    }
    if (auto value = model::parse_json_value(text)) {
        auto again = model::parse_json_value(model::to_json_text(*value));
        if (!again || *again != *value) std::abort();
    }
    if (auto offer = model::parse_json_document(std::string(text), model::JsonSource::Value)) {
        (void)model::read_file_specs(offer->root());
    }
    return 0;
}
