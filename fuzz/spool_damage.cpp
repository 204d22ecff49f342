// A real spool, with waiting, claimed (by a reader that ended) and delivered rows, damaged
// anywhere: bytes overwritten, zeroed or cut off in its pages, its header or its journal. Then
// every reader and the rebuild run on it: each ends (the fuzzer's time-out is the bound), no
// row is handed out twice, and every row a reader could read before the rebuild and did not
// take is still there after it.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "fuzz_check.hpp"
#include "raw_db.hpp"
#include "state/spool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = state::spool;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr char kId[] = "d";
constexpr std::int64_t kDeadClaim = -(std::int64_t{1} << 40);

void exec(const fs::path& file, const std::string& sql) { Raw(file).exec(sql.c_str()); }

// One change to the bytes of `file`: noise over a stretch, zeros, or the file cut short.
void damage(FuzzedDataProvider& in, const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0) return;
    const auto at = in.ConsumeIntegralInRange<std::uint64_t>(0, size - 1);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const std::string bytes = in.ConsumeRandomLengthString(200);
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at));
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            break;
        }
        case 1: {
            const auto n = in.ConsumeIntegralInRange<std::size_t>(1, 8192);
            const std::string zeros(n, '\0');
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at));
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            break;
        }
        default:
            fs::resize_file(file, at, ec);
            break;
    }
}

std::set<std::int64_t> ids_of(const std::vector<spool::SpoolRow>& rows) {
    std::set<std::int64_t> ids;
    for (const auto& row : rows) ids.insert(row.id);
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const base::time::PinnedClock clock(kNow);
    FuzzedDataProvider in(data, size);
    const fs::path base = fuzz::scratch() / "zibery";
    std::error_code ec;
    fs::remove_all(base, ec);
    const fs::path file = base / kId / "spool.db";

    // The spool as zib leaves it: rows of a size the input picks (some spill onto overflow
    // pages), some taken, some claimed by a reader that ended.
    std::vector<spool::NewRow> rows;
    const auto count = in.ConsumeIntegralInRange<int>(1, 60);
    const auto length = in.ConsumeIntegralInRange<std::size_t>(1, 5000);
    for (int i = 0; i < count; ++i)
        rows.push_back({"x", "m" + std::to_string(i) + std::string(length, 'b')});
    FUZZ_CHECK(spool::spool_messages(kId, rows, base).has_value());
    const auto taken = in.ConsumeIntegralInRange<std::size_t>(0, 10);
    FUZZ_CHECK(spool::take_rows(kId, base, spool::Rows::All, taken).has_value());
    const auto claimed = in.ConsumeIntegralInRange<int>(0, 10);
    exec(file, "UPDATE messages SET delivered = " + std::to_string(kDeadClaim) +
                   " WHERE id IN (SELECT id FROM messages WHERE delivered = 0 ORDER BY id DESC "
                   "LIMIT " +
                   std::to_string(claimed) + ")");
    if (in.ConsumeBool()) exec(file, "PRAGMA wal_checkpoint(TRUNCATE)");

    fs::path wal = file;
    wal += "-wal";
    const auto damages = in.ConsumeIntegralInRange<int>(1, 4);
    for (int n = 0; n < damages; ++n) damage(in, in.ConsumeBool() && fs::exists(wal) ? wal : file);

    // Every reader ends, whatever it says.
    (void)spool::pending_count(kId, base);
    (void)spool::pending_count_in(file);
    (void)spool::mistyped_rows(file);
    (void)spool::unreachable_rows(file);
    (void)spool::kept_copies(kId, base);
    const auto seen = spool::peek_all(kId, base);
    if (auto conn = spool::open_spool(kId, base)) {
        (void)spool::claim_rows(*conn, spool::Rows::All, 2);
        (void)spool::release_all_claims(*conn);
    }
    const auto first =
        spool::take_rows(kId, base, spool::Rows::All, in.ConsumeIntegralInRange<std::size_t>(0, 3));
    const auto rebuilt = spool::rebuild_spool(kId, base);
    const auto rest = spool::take_rows(kId, base, spool::Rows::All, std::nullopt);
    if (!first || !rest) return 0;

    // No row twice.
    const auto before = ids_of(*first), after = ids_of(*rest);
    for (const auto id : before) FUZZ_CHECK(!after.contains(id));
    // What a reader read and did not take, the rebuild kept.
    if (rebuilt && seen)
        for (const auto& row : *seen) FUZZ_CHECK(before.contains(row.id) || after.contains(row.id));
    return 0;
}
