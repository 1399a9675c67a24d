#pragma once
// A Runtime opened by storage::open in fresh temporary folders, with a recording host handle.

#include <memory>

#include "storage/open.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_folder.hpp"

namespace test_support {

struct OpenedRuntime {
    TempFolder folder;
    std::shared_ptr<model::Runtime> runtime = *storage::open(folder / "config", folder / "data");
    std::shared_ptr<RecordingAppHandle> handle = [this] {
        auto recording = std::make_shared<RecordingAppHandle>();
        *runtime->app_handle.lock() = recording;
        return recording;
    }();
};

}  // namespace test_support
