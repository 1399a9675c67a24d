// The connection's statement cache: one compiled statement per text, handed out reset.
#include <gtest/gtest.h>

#include "model/database.hpp"

namespace {

TEST(StatementCache, HandsOutTheSameStatementResetAndWithoutBindings) {
    auto db = model::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_script("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1),(2),(3);"));
    auto first = db->prepare_cached("SELECT count(*) FROM t WHERE v>=?1");
    ASSERT_TRUE(first) << first.error();
    (*first)->bind(1, std::int64_t{2});
    ASSERT_TRUE(*(*first)->step());
    EXPECT_EQ(*(*first)->integer(0), 2);

    auto again = db->prepare_cached("SELECT count(*) FROM t WHERE v>=?1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(*(*again)->step());  // unbound parameter: NULL, so no row counts
    EXPECT_EQ(*(*again)->integer(0), 0);

    EXPECT_FALSE(db->prepare_cached("SELECT nothing FROM nowhere"));
    model::Database moved = std::move(*db);  // the cache moves with the connection
    EXPECT_EQ(*moved.prepare_cached("SELECT count(*) FROM t WHERE v>=?1"), *first);
}

}  // namespace
