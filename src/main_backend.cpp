// The program until the desktop window is built: opens the storage in the per-user folders
// (instance lock, identity, settings, database with its repairs) and exits.
#include <cstdio>

#include "model/product.hpp"
#include "platform/files.hpp"
#include "storage/open.hpp"

int main() {
    auto folders = platform::user_folders(model::APP_IDENTIFIER);
    if (!folders) {
        std::fprintf(stderr, "%s\n", folders.error().c_str());
        return 1;
    }
    auto runtime = storage::open(folders->config, folders->data);
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "Tamsu LAN Messenger: storage opened (device %s, data in %s); the window is not built yet, exiting.\n",
                 (*runtime)->identity.device_id.c_str(), folders->data.c_str());
    return 0;
}
