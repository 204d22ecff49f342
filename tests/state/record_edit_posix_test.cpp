// Every writer of a perch record edits it under the record's file lock: a writer that finds the
// lock held waits, then edits the record as the holder left it, so neither change is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "messaging/listener.hpp"
#include "platform/file_lock.hpp"
#include "platform/this_process.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/repo_history.hpp"
#include "state/session_lookup.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using state::perch_record::InfoJson;

// True when /proc/locks shows a process waiting for a lock on `file`.
bool someone_waits_for(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

struct Writer {
    const char* name;
    std::function<void(const std::string& id)> write;
    std::function<bool(const InfoJson&)> done;
};

}  // namespace

TEST(RecordEdit, AWriterWaitsForTheLockAndKeepsTheHoldersChange) {
    const std::uint32_t self = platform::this_process::pid();
    const std::vector<Writer> writers = {
        {"session id",
         [](const std::string& id) { (void)state::session_lookup::patch_session_id(id, "S-NEW"); },
         [](const InfoJson& r) { return r.session_id == "S-NEW"; }},
        {"project history",
         [](const std::string& id) { state::repo_history::append_project_history(id, {"repo-x"}); },
         [](const InfoJson& r) { return r.project_history == std::vector<std::string>{"repo-x"}; }},
        {"listener teardown",
         [](const std::string& id) {
             messaging::listener::mark_info_pid_busy(state::zibery::info_file(id));
         },
         [](const InfoJson& r) { return r.pid.text() && *r.pid.text() == "BUSY"; }},
        {"poll set-up",
         [](const std::string& id) {
             (void)state::perch::bring_online(id, "listen",
                                              state::perch_record::PerchState::Listener, 4242);
         },
         [](const InfoJson& r) { return r.pid.number() == 4242u; }},
    };
    for (const auto& w : writers) {
        testsupport::TempHome home;
        const std::string id = "rec";
        perchtest::make_perch({.id = id, .session = "S-OLD", .pid = std::to_string(self)});
        const fs::path info = state::zibery::info_file(id);

        // The holder reads, then changes and writes while it holds the lock.
        auto held = platform::file_lock::FileLock::beside(info);
        ASSERT_TRUE(held) << held.error();
        auto record = state::perch_record::read_info(info);
        ASSERT_TRUE(record) << w.name;
        std::atomic<bool> finished{false};
        std::thread writer([&] {
            w.write(id);
            finished = true;
        });
        // The writer either waits for the lock, or (without one) has already written.
        ASSERT_TRUE(testsupport::eventually([&] {
            return finished.load() || someone_waits_for(fs::path(info.string() + ".lock"));
        })) << w.name;
        record->parent_id = "holder";
        ASSERT_TRUE(state::perch_record::write_info(info, *record));
        held = std::unexpected(std::string("released"));
        writer.join();

        const auto after = state::perch_record::read_info(info);
        ASSERT_TRUE(after) << w.name;
        EXPECT_EQ(after->parent_id, "holder") << w.name;
        EXPECT_TRUE(w.done(*after)) << w.name << ": " << after->to_json();
    }
}
