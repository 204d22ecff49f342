// What surrounds a spool or the registry (a journal file that is a link, a full disk) is no
// damage: doctor says what it is, and nobody repairs it.
#include "support/damaged_spool.hpp"

namespace damaged_spool_posix_test {

using namespace damagedspool;

class DamagedSpoolSurroundings : public DamagedSpoolBase {};

// What surrounds a spool or the registry (a journal file that is a link, a full disk) is said
// as what it is and repaired by nobody: the files stay exactly as they were, and every message
// is there once the cause is gone.
TEST_F(DamagedSpoolSurroundings, SurroundingsAreReportedAndNeverRepaired) {
    waiting("p", {"a", "b", "c"});
    // A registry with a row, as a poll leaves it.
    testsupport::BackgroundProcess poll(zib({"poll", "r"}));
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(home.zibery() / "r" / "ready"); }));
    poll.stop();
    ASSERT_TRUE(poll.wait(kGuardMs).has_value());
    const fs::path registry = home.zibery() / ".registry";
    ASSERT_TRUE(fs::exists(registry));
    rawsql::Db(registry).exec("PRAGMA wal_checkpoint(TRUNCATE)");

    const fs::path elsewhere = home.home() / "elsewhere";
    testsupport::write_file(elsewhere, "");
    for (const fs::path& db : {spool("p"), registry}) {
        SCOPED_TRACE(db.filename().string());
        const std::string before = read_bytes(db);
        fs::path wal = db;
        wal += "-wal";
        fs::remove(wal);
        fs::create_symlink(elsewhere, wal);
        for (const auto& args : {std::vector<std::string>{"doctor"}, {"doctor", "--fix"}}) {
            const auto r = ends(args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(
                r.out.find(db.string() + " cannot be read now: " + wal.string() +
                           " is a symbolic link; zib does not follow it; it is left as it is"),
                std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("rebuilt"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("moved aside"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
        }
        EXPECT_EQ(read_bytes(db), before);
        EXPECT_TRUE(fs::is_symlink(wal));
        fs::remove(wal);
        for (const auto& entry : fs::directory_iterator(db.parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos);
    }
    EXPECT_EQ(shown_bodies(ends({"poll", "p", "--pulse-interval", "1"}).out),
              (std::multiset<std::string>{"a", "b", "c"}));
}

// A full disk, on a small file system of the test's own (a mount namespace, where the system
// allows one without privileges): doctor --fix moves nothing, and once there is room again every
// message is shown.
TEST_F(DamagedSpoolSurroundings, AFullDiskIsNoDamage) {
    std::string unshare;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (fs::exists(fs::path(dir) / "unshare")) unshare = (fs::path(dir) / "unshare").string();
    if (unshare.empty() || testsupport::run({unshare, "-rm", "/bin/true"}).exit_code != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    waiting("p", {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10"});
    // The state home is mounted over by a small file system holding a copy of it, filled up;
    // doctor --fix runs on the full one, then again once the filler is gone, then a poll.
    const std::string script = R"sh(set -u
zib=$1; home=$KVR_HOME
cp -a "$home/zibery" /tmp/zib-full-copy.$$ || exit 90
mount -t tmpfs -o size=256k tmpfs "$home/zibery" || exit 91
cp -a /tmp/zib-full-copy.$$/. "$home/zibery/" && rm -rf /tmp/zib-full-copy.$$
before=$(cksum < "$home/zibery/p/spool.db")
dd if=/dev/zero of="$home/zibery/filler" bs=1k 2>/dev/null
echo "== full"; "$zib" doctor --fix
echo "== same $([ "$before" = "$(cksum < "$home/zibery/p/spool.db")" ] && echo yes || echo no)"
echo "== aside $(ls "$home/zibery/p" | grep -c damaged)"
rm "$home/zibery/filler"
echo "== room"; "$zib" doctor --fix
echo "== poll"; "$zib" poll p --pulse-interval 1
)sh";
    const auto r = testsupport::run(
        {unshare, "-rm", "/bin/sh", "-c", script, "sh", testsupport::zib_binary().string()});
    ASSERT_LT(r.exit_code, 90) << r.out << r.err;
    const auto section = [&](const std::string& name) {
        const auto at = r.out.find("== " + name);
        const auto next = r.out.find("\n== ", at + 1);
        return at == std::string::npos ? std::string() : r.out.substr(at, next - at);
    };
    const std::string full = section("full");
    EXPECT_NE(full.find("cannot be read now"), std::string::npos) << r.out;
    EXPECT_EQ(full.find("rebuilt"), std::string::npos) << r.out;
    EXPECT_EQ(full.find("moved aside"), std::string::npos) << r.out;
    EXPECT_EQ(full.find("damaged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== same yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("== aside 0"), std::string::npos) << r.out;
    EXPECT_EQ(section("room").find("spool"), std::string::npos) << r.out;
    EXPECT_EQ(shown_bodies(section("poll")).size(), 10u) << r.out;
}

}  // namespace damaged_spool_posix_test
