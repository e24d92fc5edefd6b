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

}  // namespace bix::testing
