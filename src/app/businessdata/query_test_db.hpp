// Test support only: an in-memory SQLite database whose local_<id> views
// have the store-analytics catalog columns, so that compiled business-data
// statements run as the host would run them. Rows go in through bound
// parameters; results come back as text cells ("NULL" for null).
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storeengine/catalog/catalog.hpp"

namespace sellbox::app::businessdata::testdb {

using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<std::pair<std::string, Cell>>;

struct Result {
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::string Error;  // empty when the statement ran
};

class Database {
 public:
  // Views for every catalog dataset (each over its own table).
  Database() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    for (const auto& dataset : storeengine::localStoreAnalyticsCatalog().Datasets) {
      std::string create = "CREATE TABLE t_" + dataset.ID + " (";
      for (std::size_t i = 0; i < dataset.Columns.size(); ++i) {
        const auto& c = dataset.Columns[i];
        if (i > 0) create += ", ";
        create += "\"" + c.Name + "\" " +
                  (c.Type == "integer" ? "INTEGER" : c.Type == "real" ? "REAL" : "TEXT");
      }
      create += "); CREATE VIEW local_" + dataset.ID + " AS SELECT * FROM t_" + dataset.ID + ";";
      Exec(create);
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
  }

  // Every statement in the text, as a careless host would run it; true when
  // all ran.
  bool ExecAll(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc == SQLITE_OK;
  }

  void Insert(const std::string& dataset, const Row& row) {
    std::string names;
    std::string marks;
    for (const auto& [name, _] : row) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += "\"" + name + "\"";
      marks += "?";
    }
    const std::string sql = "INSERT INTO t_" + dataset + " (" + names + ") VALUES (" + marks + ")";
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    int index = 1;
    for (const auto& [_, cell] : row) {
      if (std::holds_alternative<std::int64_t>(cell)) {
        sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(cell));
      } else if (std::holds_alternative<double>(cell)) {
        sqlite3_bind_double(stmt, index, std::get<double>(cell));
      } else if (std::holds_alternative<std::string>(cell)) {
        const auto& text = std::get<std::string>(cell);
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(stmt, index);
      }
      ++index;
    }
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

  // Runs one statement; anything after it in the text is an error, as the
  // host accepts exactly one statement.
  Result Query(const std::string& sql) {
    Result result;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      result.Error = sqlite3_errmsg(db_);
      return result;
    }
    if (tail != nullptr && std::string(tail).find_first_not_of(" \t\r\n") != std::string::npos) {
      result.Error = "trailing statement text";
    }
    if (!sqlite3_stmt_readonly(stmt)) result.Error = "statement is not read-only";
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) result.Columns.emplace_back(sqlite3_column_name(stmt, i));
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> cells;
      for (int i = 0; i < n; ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        cells.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      result.Rows.push_back(std::move(cells));
    }
    if (rc != SQLITE_DONE && result.Error.empty()) result.Error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return result;
  }

  // The names of all tables and views with their row counts, to show that a
  // statement changed nothing.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    for (const auto& row : Query("SELECT type || ':' || name FROM sqlite_master ORDER BY name").Rows) {
      out.push_back(row[0]);
    }
    for (const auto& dataset : storeengine::localStoreAnalyticsCatalog().Datasets) {
      const auto count = Query("SELECT COUNT(*) FROM t_" + dataset.ID);
      out.push_back(dataset.ID + "=" + (count.Rows.empty() ? "?" : count.Rows[0][0]));
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace sellbox::app::businessdata::testdb
