// Reading a bix.db the way another process would: every statement of a text,
// each row's columns as text (NULL as "NULL", bytes kept whole). A failure
// fails the test that asked.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace bix::testing {

using Rows = std::vector<std::vector<std::string>>;

// On an open connection.
Rows ReadRows(sqlite3* db, const std::string& sql);
// On the file at `path`, through a connection of its own for this call.
Rows ReadRows(const std::string& path, const std::string& sql);
// The single value of a one-row, one-column query on the file at `path`.
std::string ReadOne(const std::string& path, const std::string& sql);

// Where the ledger's chains break: each row whose `prev_id` is not the same
// record's row before it ("row ID"), each record whose `ledger_head` is not
// its newest row ("head ID"). No row when every chain is whole.
inline constexpr const char* kBrokenChainsSql =
    "SELECT 'row ' || id FROM (SELECT id, prev_id, lag(id) OVER (PARTITION BY player_id ORDER BY "
    "id) AS want FROM ledger) WHERE prev_id IS NOT want UNION ALL SELECT 'head ' || p.id FROM "
    "players p LEFT JOIN (SELECT player_id, max(id) AS newest FROM ledger GROUP BY player_id) h "
    "ON h.player_id = p.id WHERE p.ledger_head IS NOT h.newest";

}  // namespace bix::testing
