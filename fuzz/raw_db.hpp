#pragma once
// A plain SQLite connection for the fuzz targets: the other program that writes a spool, and
// the model's look at the file. Any failure is a failed check.
#include <sqlite3.h>

#include <filesystem>

#include "fuzz_check.hpp"

class Raw {
  public:
    explicit Raw(const std::filesystem::path& file) {
        FUZZ_CHECK(sqlite3_open(file.c_str(), &db_) == SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    sqlite3* get() const { return db_; }
    void exec(const char* sql) {
        FUZZ_CHECK(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK);
    }

  private:
    sqlite3* db_ = nullptr;
};
