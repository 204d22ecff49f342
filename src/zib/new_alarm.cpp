/*
 * Schedules timed pulses for a Self and fires them once they are due. Each Self has one alarm
 * file, "<self>.json" under the pulse folder, holding a JSON array of epoch and message entries.
 * run parses the time spec and resolves the message body, then appends to that file under an
 * exclusive lock and prints a confirmation. A poll keeps the loaded entries as a cache, and on
 * each turn drain_due_into_cache uses that cache only to decide whether anything is due. When
 * something is, it takes the same lock, reloads the file, spools each due entry as a "TIMED PULSE"
 * message and rewrites the file with the rest.
 */
#include "zib/new_alarm.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"

namespace zib::new_alarm {

namespace {

// Appended to relative-spec errors so the user sees the accepted shapes.
constexpr std::string_view kRelativeHint = "expected +Nm, +Nh, or +NhMm";

// A fixed ASCII set, so the result never depends on the locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

// True for the empty string too, so an empty word list counts as no words.
bool blank(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

// The positional words joined by one space, when they hold more than white space.
std::optional<std::string> words_text(const std::vector<std::string>& message) {
    // {"call", "bob"} gives "call bob"; {} or {"  ", ""} gives nullopt, so the body falls through
    // to the file or stdin.
    std::string joined;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (i) joined += ' ';
        joined += message[i];
    }
    if (blank(joined)) return std::nullopt;
    return joined;
}

// Strips any run of trailing CR and LF, e.g. "hi\r\n\n" becomes "hi"; newlines inside the text are
// kept.
void strip_trailing_newlines(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// An optional sign then one or more ASCII digits, nothing else; none on overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A lone sign or an empty string is not a number.
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Accumulate towards the sign so that the 64-bit minimum parses too.
        const std::int64_t digit = negative ? -(c - '0') : (c - '0');
        // Building the value towards its sign is what lets "-9223372036854775808" parse, while
        // "9223372036854775808" overflows on the last add and yields none.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

std::string out_of_range(std::string_view text) {
    return fmt::format("time spec out of range in '{}'", text);
}



// Shared by the message-file and stdin errors so both report bad UTF-8 the same way.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Local wall-clock text of an instant; the bare number for one the calendar cannot show
// (only a hand-edited file can hold such an epoch).
std::string local_iso(std::int64_t epoch) {
    return common::time::format_local_iso_offset(epoch).value_or(std::to_string(epoch));
}


// Renders entries as "[(epoch, quoted message), ...]"; it is only called when tracing is enabled.
std::string debug_list(const std::vector<AlarmEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", entries[i].epoch, common::utf8::debug_quoted(entries[i].message));
    }
    return out + "]";
}

// The caller still builds the text even when tracing is off.
void trace_line(const std::string& line) {
    if (common::trace::enabled()) fmt::print(stderr, "{}\n", line);
}

// An exclusive flock on the alarm file's companion "<name>.lock", held for one
// read-modify-write. The lock file itself is never removed: removing it would let two
// writers lock different files of the same name.
class FileLock {
  public:
    // For "x.json" this locks "x.json.lock", making the file with mode 0644 if it is missing, and
    // blocks until the lock is exclusive. An interrupted flock is retried; any other failure
    // closes the descriptor and returns the strerror text.
    static std::expected<FileLock, std::string> acquire(const fs::path& alarm_file) {
        const fs::path lock_path = fs::path(alarm_file.native() + ".lock");
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        return FileLock(fd);
    }
    // The source is left at -1 so that its destructor does not close the descriptor, and so
    // release the lock the moved-to object now holds.
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // With no assignment, a held lock can never be overwritten, and so released early.
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// How far ahead an alarm is, for the confirmation: "45s", "30m", "1h30m", "2d3h".
std::string ahead_text(std::int64_t secs) {
    // 45 gives "45s". 3570 rounds to 60 minutes and gives "1h". 5400 gives "1h30m". 90000 is 1500
    // minutes: 1 day, 60 left, which is 1 hour and 0 minutes, so "1d1h".
    if (secs < 60) return fmt::format("{}s", secs);
    // Whole minutes, rounded: the second that ticks between parsing and printing is noise.
    std::int64_t mins = secs / 60 + (secs % 60 >= 30 ? 1 : 0);
    const std::int64_t days = mins / 1440;
    mins %= 1440;
    const std::int64_t hours = mins / 60;
    mins %= 60;
    std::string out;
    if (days) out += fmt::format("{}d", days);
    if (hours) out += fmt::format("{}h", hours);
    // Minutes are shown when non-zero, or when nothing else was, so 60 seconds reads "1m" rather
    // than an empty string.
    if (mins || out.empty()) out += fmt::format("{}m", mins);
    return out;
}

}  // namespace

// Stops the program on a clock before the epoch. duration_cast truncates, so fractions of a second
// are dropped.
std::int64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) common::stop("System clock before UNIX epoch");
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A leading '+' means relative to now, e.g. now=1000 and "+30m" give 2800; anything else is read
// as an absolute time. Either way the result must be showable in local time, so the confirmation
// and the pulse text can print it.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
    const std::int64_t now = now_secs();
    std::int64_t epoch = 0;
    if (spec.starts_with('+')) {
        const auto secs = parse_relative_spec(spec.substr(1));
        // Errors from the relative parser pass through unchanged; the expected type is the same.
        if (!secs) return secs;
        if (__builtin_add_overflow(now, *secs, &epoch)) return std::unexpected(out_of_range(spec));
    } else {
        const auto abs = parse_absolute_spec(spec);
        if (!abs) return abs;
        epoch = *abs;
    }
    // An instant the local calendar cannot show could never be shown as a due time.
    if (!common::time::format_local_iso_offset(epoch)) return std::unexpected(out_of_range(spec));
    return epoch;
}

// Accepts "<H>h", "<H>h<M>m" or "<M>m". For example "1h30m" gives 3600+1800=5400, "2h" gives 7200
// and "45m" gives 2700. "1h30" and "30" are rejected. parse_i64 accepts signs, so "-5m" gives
// -300, which run then reports as already due.
std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest) {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    if (const auto h = rest.find('h'); h != std::string_view::npos) {
        const auto n = parse_i64(rest.substr(0, h));
        if (!n) return std::unexpected(fmt::format("invalid hours in '{}'", rest));
        hours = *n;
        const std::string_view remainder = rest.substr(h + 1);
        if (!remainder.empty()) {
            if (!remainder.ends_with('m'))
                return std::unexpected(
                    fmt::format("unrecognized time spec '{}': {}", rest, kRelativeHint));
            const auto m = parse_i64(remainder.substr(0, remainder.size() - 1));
            if (!m) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
            minutes = *m;
        }
    } else {
        if (!rest.ends_with('m'))
            return std::unexpected(
                fmt::format("unrecognized time spec '+{}': {}", rest, kRelativeHint));
        const auto m = parse_i64(rest.substr(0, rest.size() - 1));
        if (!m) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
        minutes = *m;
    }
    std::int64_t hour_secs = 0, minute_secs = 0, total = 0;
    // Each step is checked separately, so a huge hour or minute count is reported as out of range
    // instead of wrapping.
    if (__builtin_mul_overflow(hours, 3600, &hour_secs) ||
        __builtin_mul_overflow(minutes, 60, &minute_secs) ||
        __builtin_add_overflow(hour_secs, minute_secs, &total))
        return std::unexpected(out_of_range(rest));
    return total;
}

// RFC 3339 text, which carries its own offset, is tried first. Otherwise only a bare local
// date-time of exactly the shape below is accepted and resolved in the local zone.
std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec) {
    const std::string text(spec);
    if (const auto t = common::time::parse_rfc3339(text)) return *t;

    const auto unrecognized = [&] {
        return std::unexpected(fmt::format(
            "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative "
            "(+30m, +2h, +1h30m)",
            spec));
    };
    // Exactly YYYY-MM-DDTHH:MM:SS, nothing before or after.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    // Length first, so the indexed loop below never reads past the text.
    if (text.size() != shape.size()) return unrecognized();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return unrecognized();
    }
    // Reads a fixed run of digits the shape check has already verified, e.g. num(5, 2) on
    // "2026-03-29T15:30:00" gives 3.
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024-02-29 is accepted, while 2100-02-29 is rejected because 2100 is
    // divisible by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // A second of 60 is rejected along with other out-of-range fields.
    if (month < 1 || month > 12 || day < 1 ||
        day > mdays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
        return unrecognized();

    // The wall-clock reading taken as if it were UTC; the instant is that minus the zone's
    // offset. Try every offset in force within two days of it and keep the candidates that
    // read back as the same wall-clock time: none means a gap, two an overlap.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // The fields are already validated, so timegm only converts them: naive is the epoch at which
    // a UTC clock would show this wall time.
    const std::time_t naive = ::timegm(&fields);
    std::optional<std::time_t> found;
    bool ambiguous = false;
    // Probes at -2, -1, 0, +1 and +2 days, in seconds, to catch the offsets in force on either
    // side of a transition.
    for (const std::time_t delta : {-172800L, -86400L, 0L, 86400L, 172800L}) {
        const std::time_t probe = naive + delta;
        std::tm at{};
        if (::localtime_r(&probe, &at) == nullptr) continue;
        // With a zone at UTC+2 (tm_gmtoff 7200), a wall time of 15:30 gives the 13:30Z instant,
        // which reads back as 15:30 local.
        const std::time_t candidate = naive - at.tm_gmtoff;
        std::tm back{};
        if (::localtime_r(&candidate, &back) == nullptr) continue;
        if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon || back.tm_mday != day ||
            back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
            continue;
        // Probes that share an offset give the same candidate; only two different instants make
        // the time ambiguous.
        if (found && *found != candidate) ambiguous = true;
        found = candidate;
    }
    // A gap (no candidate) and an overlap (two) are both reported with this one message.
    if (!found || ambiguous)
        return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
    return static_cast<std::int64_t>(*found);
}

// Positional words win, then the message file, then stdin. Words are used as joined; file and
// stdin text lose trailing newlines and must be valid UTF-8 and not empty.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file,
                                                     int stdin_fd) {
    if (auto words = words_text(message)) return std::move(*words);

    if (message_file) {
        const std::string shown = message_file->string();
        auto text = common::file_io::read_file(*message_file);
        if (!text)
            return std::unexpected(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}",
                                               shown, text.error()));
        if (!common::utf8::valid(*text))
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, kNotUtf8));
        strip_trailing_newlines(*text);
        if (text->empty())
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
        return std::move(*text);
    }

    // Reached only when there are no words and no message file.
    auto text = common::file_io::read_fd(stdin_fd);
    if (!text)
        return std::unexpected(
            fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", text.error()));
    if (!common::utf8::valid(*text))
        return std::unexpected(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", kNotUtf8));
    strip_trailing_newlines(*text);
    if (text->empty())
        return std::unexpected(std::string(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
            "or pipe on stdin."));
    return std::move(*text);
}

// Reads the process's own standard input.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file) {
    return resolve_body(message, message_file, STDIN_FILENO);
}

// After leading white space, a text is flagged if it starts with a drive letter, a colon and a
// slash followed by "Program Files/Git/" (case-sensitive) or containing one of the listed
// fragments (case-insensitive), or if it starts with one of the listed POSIX-style folders. For
// example "/usr/bin" and "  /c/tmp" are flagged; "C:\x" is not.
bool is_msys_mangled(std::string_view text) {
    const std::string_view s = trim_start(text);
    const auto ascii_letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (s.size() >= 3 && ascii_letter(s[0]) && s[1] == ':' && s[2] == '/') {
        const std::string_view rest = s.substr(3);
        if (rest.starts_with("Program Files/Git/")) return true;
        std::string lower(rest);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const std::string_view fragment : {"qrt-", "/kvr:", "/claude"})
            if (lower.find(fragment) != std::string::npos) return true;
    }
    for (const std::string_view prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (s.starts_with(prefix)) return true;
    return false;
}

// A missing file gives no entries and no mtime. A failed mtime read still lets the entries load.
// Unreadable text, invalid UTF-8 or a non-array yields an empty list. An element is skipped when
// it is not an object, lacks "epoch" or a string "message", or has a non-integer or over-range
// epoch.
Loaded load_with_mtime(const fs::path& path) {
    Loaded out;
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    const auto mtime = fs::last_write_time(path, ec);
    if (!ec) out.mtime = mtime;

    const auto text = common::file_io::read_file(path);
    if (!text || !common::utf8::valid(*text)) return out;
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    for (const auto& element : doc) {
        if (!element.is_object()) continue;
        const auto epoch = element.find("epoch");
        const auto message = element.find("message");
        if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
        AlarmEntry entry;
        // nlohmann stores non-negative integers as unsigned, and is_number_integer is also true
        // for them, so the unsigned branch must come first to apply the range check.
        if (epoch->is_number_unsigned()) {
            const auto v = epoch->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
            entry.epoch = static_cast<std::int64_t>(v);
        } else if (epoch->is_number_integer()) {
            entry.epoch = epoch->get<std::int64_t>();
        } else {
            continue;
        }
        entry.message = message->get<std::string>();
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// An empty list is written as "[]"; otherwise the array is written with 2-space indent and epoch
// before message. The strict handler throws on invalid UTF-8 rather than writing altered text.
// After the atomic write the file is reopened and fsynced, and each failure is returned as text.
std::expected<void, std::string> try_write_back(const fs::path& path,
                                                const std::vector<AlarmEntry>& entries) {
    std::string content = "[]";
    if (!entries.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const AlarmEntry& e : entries) {
            nlohmann::ordered_json item = nlohmann::ordered_json::object();
            item["epoch"] = e.epoch;
            item["message"] = e.message;
            list.push_back(std::move(item));
        }
        try {
            content = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        } catch (const nlohmann::ordered_json::type_error& e) {
            // Never replace a good file with "[]" because one message will not serialise.
            return std::unexpected(fmt::format("cannot serialise alarms: {}", e.what()));
        }
    }
    if (auto written = common::zibery::atomic_write_string(path, content); !written) return written;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const int rc = ::fsync(fd);
    // errno is captured before close, which may overwrite it.
    const std::string err = rc != 0 ? std::strerror(errno) : "";
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
}

// For callers that have no use for the failure.
void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
    (void)try_write_back(path, entries);
}

// Only entries strictly after now count, so due ones are ignored. With now=100 and epochs 90, 150
// and 120, the result is 120; none in the future gives nullopt.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const AlarmEntry& e : entries)
        if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
    return next;
}

// The due and fired times are both printed in local time. The message is spooled with the target
// as both sender and recipient under the zibery folder. false means the entry was not delivered.
bool fire_entry(const AlarmEntry& entry, std::string_view target) {
    const std::string fired = local_iso(now_secs());
    const std::string due = local_iso(entry.epoch);
    trace_line(
        fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, due, entry.message));
    const std::string body =
        fmt::format("TIMED PULSE (target={}; fired={}): {}", due, fired, entry.message);
    const fs::path base = common::zibery::zibery_dir();
    try {
        const auto stored = common::spool::spool_message(target, target, body, base);
        if (!stored) {
            fmt::print(stderr, "[FIRE-ERROR] spool write failed for {}: {}\n", target,
                       stored.error().message);
            return false;
        }
    } catch (const std::exception&) {
        // A contained abort (a Stop from the clock, say): the line's text is fixed.
        fmt::print(stderr, "[FIRE-PANIC] {}: {}\n", target, "Any { .. }");
        return false;
    }
    trace_line(fmt::format("[FIRE] spooled to {}", target));
    return true;
}

// One now is read for the whole pass, and order is kept. With now=100 and entries 50 (spooled),
// 100 (spool fails) and 200, fired is 1 and remaining is [100, 200].
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target) {
    const std::int64_t now = now_secs();
    FireOutcome out;
    for (const AlarmEntry& e : entries) {
        if (e.epoch > now || !fire_entry(e, target))
            out.remaining.push_back(e);  // a failed firing stays for the next drain
        else
            ++out.fired;
    }
    return out;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path) {
    trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    const std::int64_t now = now_secs();
    if (common::trace::enabled())
        fmt::print(stderr, "[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, debug_list(cache));

    // The cache only decides whether the file needs a look: this runs on every turn of the
    // poll's loop, and nothing due means nothing to read or write.
    bool any_due = false;
    // An entry with epoch equal to now counts as due, matching fire_expired_inline.
    for (const AlarmEntry& e : cache) any_due = any_due || e.epoch <= now;
    if (!any_due) {
        trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return;
    }

    // The file is the truth under the lock: it may hold entries that `new-alarm` added after
    // the cache was loaded, and those must survive the rewrite. Without the lock (its file
    // cannot be made) the drain still fires, as the alarm must not be lost.
    const auto lock = FileLock::acquire(path);
    if (!lock)
        trace_line(fmt::format("[DRAIN-DEBUG] no lock for {}: {}", path.string(), lock.error()));
    // The lock, when held, lasts to the end of this function, so the load, the firing and the
    // rewrite form one step against a concurrent new-alarm. A missing or unreadable file yields no
    // entries, so nothing fires and the cache ends up empty.
    const Loaded current = load_with_mtime(path);
    FireOutcome outcome = fire_expired_inline(current.entries, target);
    trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired,
                           outcome.remaining.size()));
    // With nothing fired, the file is left untouched.
    if (outcome.fired > 0) {
        // The cache keeps what was meant to be written either way, so this poll does not fire
        // the same entries again on its next turn.
        if (const auto written = try_write_back(path, outcome.remaining); !written)
            trace_line(fmt::format("[DRAIN-DEBUG] write-back of {} failed: {}", path.string(),
                                   written.error()));
    }
    // The cache now mirrors the reloaded file minus what fired, including any alarms that
    // new-alarm added since the last load.
    cache = std::move(outcome.remaining);
}

// Every failure prints one line to stderr and returns 1. asked_at is taken before parsing, so the
// "in ..." text measures from the request.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        int stdin_fd) {
    const auto fail = [](const std::string& text) {
        fmt::print(stderr, "{}\n", text);
        return 1;
    };
    if (!common::id_validate::ids_valid_or_report({self_id})) return 1;

    const std::int64_t asked_at = now_secs();
    const auto epoch = parse_time_spec(time_spec);
    if (!epoch) return fail(epoch.error());

    const auto body = resolve_body(message, message_file, stdin_fd);
    if (!body) return fail(body.error());
    // Only the words pass through the shell's path conversion; a file or stdin arrives as
    // written.
    if (words_text(message)) {
        if (is_msys_mangled(*body))
            return fail(fmt::format(
                "NEW-ALARM-INVALID: the message '{}' looks like a path that the shell made out of "
                "your words; pass the message with --message-file <path> or on stdin instead",
                *body));
        // Words are not checked for UTF-8 in resolve_body, unlike file and stdin text, so they are
        // checked here.
        if (!common::utf8::valid(*body))
            return fail("NEW-ALARM-INVALID: the message is not valid UTF-8");
    }

    const fs::path path = common::zibery::pulse_dir() / (self_id + ".json");
    // Holding the lock across the load, the append and the write keeps a concurrent drain from
    // rewriting the file without this entry.
    const auto lock = FileLock::acquire(path);
    if (!lock)
        return fail(fmt::format("NEW-ALARM-ERROR: cannot lock alarm file {}: {}", path.string(),
                                lock.error()));
    // A missing file loads as empty, so the first alarm creates it.
    Loaded loaded = load_with_mtime(path);
    loaded.entries.push_back(AlarmEntry{*epoch, *body});
    if (const auto written = try_write_back(path, loaded.entries); !written)
        return fail(fmt::format("NEW-ALARM-ERROR: cannot write alarm file {}: {}", path.string(),
                                written.error()));

    // A time at or before the request, such as "+0m" or a past date, is still stored and is
    // reported as firing at the next poll.
    const std::string ahead = *epoch > asked_at
                                  ? fmt::format("in {}", ahead_text(*epoch - asked_at))
                                  : std::string("already due; fires at the next poll");
    fmt::print("NEW-ALARM-SET: {} due {} ({})\n", self_id, local_iso(*epoch), ahead);
    // Flushed so the confirmation is out before the process returns.
    std::fflush(stdout);
    return 0;
}

// Reads the body, when needed, from the process's own standard input.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message) {
    return run(self_id, time_spec, message_file, message, STDIN_FILENO);
}

}  // namespace zib::new_alarm
