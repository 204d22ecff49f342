// The small readers of outside text, each given the whole input and held to a reading of its
// format written here: the wrapper's pid file, a perch's stop request, ZIB_CLAUDE_TIMEOUT_SECS,
// a /proc/<pid>/stat line, a registry address (stored and read back), RFC 3339 times, version
// folder names and git's output. What one writes, the other reads back the same.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "hooks/session_start.hpp"
#include "live/agent_lock.hpp"
#include "live/wrapper/host_limits.hpp"
#include "platform/git.hpp"
#include "platform/local_time.hpp"
#include "platform/loopback.hpp"
#include "platform/proc_stat.hpp"
#include "state/agent_ids.hpp"
#include "state/perch.hpp"
#include "state/registry.hpp"
#include "state/repo_history.hpp"
#include "state/zibery.hpp"

namespace {

namespace fs = std::filesystem;

// Empty text is refused, and only ASCII digits pass, so a sign, a blank or any non-ASCII byte
// makes the text not a number.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal text's value when it is at most `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    // Overflow is caught before it can happen by comparing against (max - digit) / 10; with max
    // 255, "255" passes (25 is not above 250/10 = 25) but "256" fails (25 is above 249/10 = 24).
    // Leading zeros are accepted here, so "007" reads as 7.
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// There is always at least one part: empty text gives one empty part, and "1..2." gives "1", "",
// "2", "". When no separator is left, end is npos and substr takes the rest.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The reference reading of the pid file: only trailing newlines, carriage returns and blanks are
// dropped, a leading blank makes it unreadable, and the value must fit 32 bits and not be zero.
void pid_file(std::string_view text) {
    const fs::path file = state::zibery::wrapper_pid_file("fz");
    fuzz::write_file(file, text);
    std::string_view digits = text;
    while (!digits.empty() &&
           (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
        digits.remove_suffix(1);
    // The 64-byte bound is on the whole text, trailing blanks included, before any stripping.
    const auto pid = text.size() <= 64 ? decimal(digits, 0xFFFFFFFF) : std::nullopt;
    const auto read = live::agent_lock::read_pid_file("fz");
    FUZZ_CHECK(read.has_value() == (pid && *pid != 0));
    if (read) FUZZ_CHECK(read->pid == *pid);
    // What the wrapper writes.
    fuzz::write_file(file, std::to_string(pid && *pid ? *pid : 4242) + "\n");
    FUZZ_CHECK(live::agent_lock::read_pid_file("fz")->pid == (pid && *pid ? *pid : 4242));
}

// The stop file holds one decimal token; stop_requested_since holds only for a non-zero token at
// or below it. Probed tokens are 0, 1, the stored value, one past it and the largest value, with 7
// and 8 standing in when the file holds no number.
void stop_request(std::string_view text) {
    const fs::path folder = fuzz::scratch() / "perch";
    fs::create_directories(folder);
    fuzz::write_file(state::zibery::PerchFiles{folder}.stop_request(), text);
    const auto at = text.size() <= 64 ? decimal(text, UINT64_MAX) : std::nullopt;
    for (const std::uint64_t token :
         {std::uint64_t{0}, std::uint64_t{1}, at.value_or(7), at.value_or(7) + 1, UINT64_MAX}) {
        FUZZ_CHECK(state::perch::stop_requested_since(folder, token) ==
                   (token != 0 && at && *at >= token));
    }
    // After request_stop, whatever the file held before, a request since token 1 must show.
    state::perch::request_stop(folder);
    FUZZ_CHECK(state::perch::stop_requested_since(folder, 1));
}

void claude_timeout(std::string_view text) {
    namespace hl = live::wrapper::host_limits;
    // setenv takes a C string, so the variable can only hold the text up to its first NUL; the
    // model reads that same prefix.
    const std::string value(text.substr(0, text.find('\0')));
    FUZZ_CHECK(::setenv("ZIB_CLAUDE_TIMEOUT_SECS", value.c_str(), 1) == 0);
    const auto secs = decimal(value, UINT64_MAX);
    // An all-digit value that does not fit 64 bits is clamped to the maximum like any value above
    // it. "0", empty or non-digit text keeps the default, and "120" gives 120 seconds if that is
    // within the maximum.
    const bool huge = all_digits(value) && !secs;
    std::chrono::seconds want = hl::DEFAULT_TIME_LIMIT;
    if (huge || (secs && *secs > std::uint64_t(hl::MAX_TIME_LIMIT.count())))
        want = hl::MAX_TIME_LIMIT;
    else if (secs && *secs > 0)
        want = std::chrono::seconds(*secs);
    FUZZ_CHECK(hl::claude_time_limit() == want);
    ::unsetenv("ZIB_CLAUDE_TIMEOUT_SECS");
}

void proc_stat(std::string_view text) {
    namespace ps = platform::proc_stat;
    // Checked once per process against this process's own stat line, which must show it running
    // and name its real parent.
    static const bool own = [] {
        std::ifstream in("/proc/self/stat");
        const std::string line{std::istreambuf_iterator<char>(in), {}};
        return ps::state(line) == 'R' &&
               ps::parent(line) == static_cast<std::uint32_t>(::getppid());
    }();
    FUZZ_CHECK(own);
    // Fields after the last ")" (the command name may hold any), apart by blanks or line ends;
    // the state letter is field 3.
    std::vector<std::string_view> fields;
    // The last ")" is used because the command name in parentheses may itself hold ")": for "1 (a)
    // b) S 7" the fields are "S" and "7".
    const auto close = text.rfind(')');
    if (close != std::string_view::npos) {
        std::string_view rest = text.substr(close + 1);
        std::size_t i = 0;
        while (i < rest.size()) {
            if (rest[i] == ' ' || rest[i] == '\n') {
                ++i;
                continue;
            }
            const std::size_t start = i;
            while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
            fields.push_back(rest.substr(start, i - start));
        }
    }
    // Field 3 is the first after the ")", so indexes 0 to 2 must give nothing; five indexes past
    // the end are probed as well. With fields "S" and "7", field 3 is "S", field 4 is "7", and
    // fields 5 to 6 give nothing.
    for (int index = 0; index < static_cast<int>(fields.size()) + 5; ++index) {
        const auto want = index >= 3 && index - 3 < static_cast<int>(fields.size())
                              ? std::optional(fields[static_cast<std::size_t>(index - 3)])
                              : std::nullopt;
        FUZZ_CHECK(ps::field(text, index) == want);
        FUZZ_CHECK(ps::number_field(text, index) ==
                   (want ? decimal(*want, UINT64_MAX) : std::nullopt));
    }
    // The state is field 3 only when it is a single byte; the parent is field 4 and must fit 32
    // bits.
    FUZZ_CHECK(
        ps::state(text) ==
        (!fields.empty() && fields[0].size() == 1 ? std::optional(fields[0][0]) : std::nullopt));
    const auto parent = fields.size() > 1 ? decimal(fields[1], 0xFFFFFFFF) : std::nullopt;
    FUZZ_CHECK(ps::parent(text) ==
               (parent ? std::optional(static_cast<std::uint32_t>(*parent)) : std::nullopt));
}

// An IPv4 address as inet_pton reads it: four decimal parts of 0 to 255, no leading zero.
std::optional<std::uint32_t> ipv4(std::string_view host) {
    const auto parts = split(host, '.');
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t addr = 0;
    for (const auto part : parts) {
        if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        const auto value = decimal(part, 255);
        if (!value) return std::nullopt;
        addr = (addr << 8) | static_cast<std::uint32_t>(*value);
    }
    return addr;
}

// The IPv6 form takes the host between "[" and the first "]:"; the IPv4 form splits at the last
// ":". A host holding a NUL is never loopback, since inet_pton sees only a C string.
void registry_address(std::string_view text) {
    // "<IPv4 of 127/8>:<port>" or "[<IPv6 loopback>]:<port>", the port 1 to 65535.
    bool v6 = false;
    std::string_view host, port;
    bool shaped = true;
    if (text.starts_with('[')) {
        const auto close = text.find("]:");
        shaped = close != std::string_view::npos;
        if (shaped) host = text.substr(1, close - 1), port = text.substr(close + 2), v6 = true;
    } else {
        const auto colon = text.rfind(':');
        shaped = colon != std::string_view::npos;
        if (shaped) host = text.substr(0, colon), port = text.substr(colon + 1);
    }
    bool loopback = false;
    if (shaped && host.find('\0') == std::string_view::npos) {
        if (v6) {
            in6_addr a6{};
            loopback = ::inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1 &&
                       IN6_IS_ADDR_LOOPBACK(&a6);
        } else {
            const auto a4 = ipv4(host);
            // Any address whose top byte is 127 is loopback, as in 127/8.
            loopback = a4 && (*a4 >> 24) == 127;
        }
    }
    // The port may have leading zeros: "00080" is five bytes and reads as 80, and the text written
    // again is then "80".
    const auto port_value = port.size() <= 5 ? decimal(port, 65535) : std::nullopt;
    const bool valid = loopback && port_value && *port_value != 0;

    const auto parsed = platform::loopback::parse_address(text);
    FUZZ_CHECK(parsed.has_value() == valid);
    if (parsed) {
        FUZZ_CHECK(parsed->v6 == v6 && parsed->host == host && parsed->port == *port_value);
        const std::string again =
            (v6 ? "[" + parsed->host + "]:" : parsed->host + ":") + std::to_string(parsed->port);
        const auto reread = platform::loopback::parse_address(again);
        FUZZ_CHECK(reread && reread->host == parsed->host && reread->port == parsed->port);
    }

    // Through the registry: the address comes back as it was stored.
    const fs::path zibery = fuzz::scratch() / "zibery";
    fs::create_directories(zibery);
    // The registry stores the text as given, even one parse_address refuses, and must hand it back
    // byte for byte.
    FUZZ_CHECK(state::registry::register_address("fz", text, zibery).has_value());
    const auto row = state::registry::lookup("fz", zibery);
    FUZZ_CHECK(row && row->address == text);
}

// RFC 3339 date-time: full-date "T" partial-time time-offset, "T" and "Z" in either case.
std::optional<std::int64_t> rfc3339(std::string_view s) {
    // At most four digits are read, so the value is within 9999 once all_digits has passed and the
    // dereference holds.
    const auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
        return static_cast<int>(*decimal(s.substr(at, n), 9999));
    };
    // The shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", is 20 bytes.
    if (s.size() < 20) return std::nullopt;
    const auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2),
               minute = num(14, 2), second = num(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    // Gregorian leap years: 2024 and 2000 are leap, 1900 and 2023 are not, so "2023-02-29" is
    // refused.
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > days[*month - 1] || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    // A fraction needs at least one digit and may have any number; it does not change the value.
    if (s[at] == '.') {
        const std::size_t digits_from = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == digits_from) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        // "+HH:MM" takes six bytes; num checks the bounds of its digits, and the ":" is checked on
        // its own.
        const auto oh = num(at + 1, 2), om = num(at + 4, 2);
        if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59)
            return std::nullopt;
        // The offset is subtracted from the clock time: "1970-01-01T01:00:00+01:00" is 0.
        offset = (s[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    // Second 60 is accepted, and timegm carries it into the next minute.
    fields.tm_sec = *second;  // a leap second is the next one
    return static_cast<std::int64_t>(::timegm(&fields)) - offset;
}

void times(std::string_view text) {
    const auto want = rfc3339(text);
    FUZZ_CHECK(base::time::parse_rfc3339(std::string(text)) == want);
    // iso_to_epoch gives 0 wherever the reference reading refuses the text.
    FUZZ_CHECK(state::agent_ids::iso_to_epoch(text) == want.value_or(0));
    // What zib writes reads back as the instant it was written for.
    if (want) {
        const auto shown = platform::local_time::format_utc_iso(*want);
        FUZZ_CHECK(shown && base::time::parse_rfc3339(*shown) == want);
    }
}

void version_name(std::string_view text) {
    namespace ss = hooks::session_start;
    const auto parts = split(text, '.');
    std::optional<ss::Version> want;
    if (parts.size() == 3) {
        const auto a = decimal(parts[0], 0xFFFFFFFF), b = decimal(parts[1], 0xFFFFFFFF),
                   c = decimal(parts[2], 0xFFFFFFFF);
        if (a && b && c)
            want = ss::Version{static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b),
                               static_cast<std::uint32_t>(*c)};
    }
    FUZZ_CHECK(ss::parse_version(text) == want);
}

void git_output(std::string_view text) {
    // The origin's name: the address's last part, without ".git", from one line of UTF-8.
    if (const auto name = state::repo_history::origin_basename_from_output(text)) {
        FUZZ_CHECK(base::utf8::valid(text));
        FUZZ_CHECK(!name->empty());
        FUZZ_CHECK(name->find_first_of("/:") == std::string::npos);
        const std::string_view remote = base::utf8::trim_ascii(text);
        FUZZ_CHECK(remote.ends_with(*name) || remote.ends_with(*name + ".git"));
    }
    // A failure in one printable line.
    for (const bool on_err : {true, false}) {
        platform::git::Output out;
        out.exit_code = 128;
        (on_err ? out.err : out.out) = std::string(text);
        const std::string line = platform::git::failure_text(out);
        FUZZ_CHECK(!line.empty() && base::utf8::valid(line));
        // No byte index of the failure line may start a control character, so an embedded newline
        // or escape from the input must not survive.
        for (std::size_t i = 0; i < line.size(); ++i) FUZZ_CHECK(!base::utf8::control_at(line, i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // KVR_HOME is set once per process, before any reader resolves a path under it.
    static const bool home = [] {
        return ::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(home);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every reader gets the whole input. claude_timeout clears its variable again, so the readers
    // that come after it do not see it.
    pid_file(text);
    stop_request(text);
    claude_timeout(text);
    proc_stat(text);
    registry_address(text);
    times(text);
    version_name(text);
    git_output(text);
    return 0;
}
