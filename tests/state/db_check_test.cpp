#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/db.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using state::db::FileCheck;

// What a look at a file finds: only the file's own damage is Damaged, and a file a writer has
// only just made (no table yet) is none.
TEST(CheckFile, OnlyTheFilesOwnDamageIsDamage) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        FileCheck::Kind want;
    };
    const Case cases[] = {
        {"no file", [](const fs::path&) {}, FileCheck::Sound},
        {"an empty file, its table not yet made",
         [](const fs::path& f) { testsupport::write_file(f, ""); }, FileCheck::Sound},
        {"the table",
         [](const fs::path& f) { rawsql::Db(f).exec("CREATE TABLE messages (id INTEGER)"); },
         FileCheck::Sound},
        {"another table only",
         [](const fs::path& f) { rawsql::Db(f).exec("CREATE TABLE other (id INTEGER)"); },
         FileCheck::Damaged},
        {"not a database",
         [](const fs::path& f) { testsupport::write_file(f, std::string(8192, 'x')); },
         FileCheck::Damaged},
    };
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        const fs::path file = dir.path() / "spool.db";
        c.make(file);
        const auto found = state::db::check_file(file, "messages");
        EXPECT_EQ(found.kind, c.want) << c.name << ": " << found.what;
    }
}

}  // namespace
