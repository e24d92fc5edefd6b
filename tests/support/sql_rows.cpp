/*
 * Runs SQL text through SQLite and hands the rows back as strings, reporting trouble as a test
 * failure and not as an exception. The path form wraps the connection form in an open and a close,
 * and ReadOne adds the demand for exactly one value.
 */
#include "support/sql_rows.h"

#include <gtest/gtest.h>

namespace bix::testing {

Rows ReadRows(sqlite3* db, const std::string& sql) {
  Rows rows;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* st = nullptr;
    // Compiles one statement and moves `next` past it, which is what carries the loop to the end
    // of the text.
    if (sqlite3_prepare_v2(db, next, -1, &st, &next) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return rows;
    }
    if (st == nullptr) continue;  // blanks or a comment after the last statement
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // Fetched before the byte count, so that the count is that of the text form.
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t == nullptr ? "NULL"
                                   : std::string(reinterpret_cast<const char*>(t),
                                                 static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
      rows.push_back(std::move(row));
    }
    // Unlike a failed prepare, a failed step does not stop the statements after it.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  return rows;
}

Rows ReadRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    // Even a failed open can leave a handle, which holds the message and must be closed.
    sqlite3_close(db);
    return {};
  }
  Rows rows = ReadRows(db, sql);
  sqlite3_close(db);
  return rows;
}

std::string ReadOne(const std::string& path, const std::string& sql) {
  Rows rows = ReadRows(path, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": " << rows.size() << " rows";
    return "";
  }
  return rows[0][0];
}

}  // namespace bix::testing
