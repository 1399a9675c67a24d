#pragma once
// A Runtime for tests that need no identity files: an in-memory database with the peers
// table, default settings and a fixed device id.

#include <memory>

#include <gtest/gtest.h>

#include "model/runtime.hpp"

namespace test_support {

inline constexpr const char* OWN_DEVICE_ID = "3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

inline std::shared_ptr<model::Runtime> make_runtime(model::Settings settings = {}) {
    auto db = model::Database::open(":memory:");
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(db->execute_script(
        "CREATE TABLE peers(id TEXT PRIMARY KEY,name TEXT NOT NULL,host TEXT NOT NULL,port INTEGER NOT NULL,"
        "certificate BLOB NOT NULL);"));
    return std::make_shared<model::Runtime>(model::Identity{.device_id = OWN_DEVICE_ID}, "/nonexistent",
                                            std::move(settings), std::move(*db), model::PeerMap{},
                                            model::TransferMap{}, platform::LockFile{});
}

}  // namespace test_support
