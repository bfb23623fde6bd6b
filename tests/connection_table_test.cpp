// The connection limit's arithmetic: a quarter of the descriptor limit (at
// least 64 descriptors) kept back for files, at least 16 connections and at
// most max_connections; and a table's admissions up to its limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "http/connections.h"

namespace {

TEST(ConnectionTable, TheLimitFollowsTheDescriptorLimit) {
    const struct {
        std::uint64_t descriptors;
        std::size_t connections;
    } cases[] = {
        {0, 16},
        {64, 16},
        {80, 16},
        {100, 36},
        {256, 192},
        {1024, 768},
        {4096, 3072},
        {10000, 7500},
        {10923, 8192},
        {1048576, http::max_connections},
        {UINT64_MAX, http::max_connections},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(http::connection_limit_for(c.descriptors), c.connections);
    }
}

// Admitted connections count until registered; past the limit, with nothing waiting for a
// head to shed, a new one is refused; a connection forgotten makes room again.
TEST(ConnectionTable, AdmitsUpToItsLimit) {
    constexpr std::size_t limit = 16;
    auto table = http::start_connection_table(limit);
    std::vector<http::connection_entry*> entries;
    for (std::size_t i = 0; i < limit; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(http::admit_connection(*table));
        http::connection_entry* entry = http::add_connection(*table, platform::no_socket);
        ASSERT_NE(entry, nullptr);
        http::set_phase(*entry, http::connection_phase::serving);
        entries.push_back(entry);
    }
    EXPECT_EQ(http::open_connections(*table), limit);
    EXPECT_FALSE(http::admit_connection(*table));
    http::remove_connection(*table, entries.back());
    entries.pop_back();
    EXPECT_TRUE(http::admit_connection(*table));
    entries.push_back(http::add_connection(*table, platform::no_socket));
    for (http::connection_entry* entry : entries) http::remove_connection(*table, entry);
    EXPECT_EQ(http::open_connections(*table), 0u);
}

}  // namespace
