// The Windows environment: read wide, handed out as UTF-8, names matched without case.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/handoff.hpp"

namespace {

using platform::env::Empty;

// Sets a variable from UTF-16 units for its lifetime (unpaired surrogates included).
class WideVar {
  public:
    // The wide API stores the UTF-16 units exactly as given, so a value can hold units that no
    // valid UTF-8 string could express.
    WideVar(const wchar_t* name, std::wstring value) : name_(name) {
        ::SetEnvironmentVariableW(name_, value.c_str());
    }
    // A null value deletes the variable, so each object leaves the environment as it found it.
    ~WideVar() { ::SetEnvironmentVariableW(name_, nullptr); }
    WideVar(const WideVar&) = delete;
    WideVar& operator=(const WideVar&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const wchar_t* name_;
};

TEST(EnvWindows, ValuesAreUtf8AndNamesAreCaseBlind) {
    // The value needs two-, three- and four-byte UTF-8 sequences, the last from a surrogate pair,
    // so want checks every length of conversion.
    WideVar v(L"Zib_Env_Probe", L"caf\u00e9 \u65e5 \U0001F980");
    const std::string want = "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\xa6\x80";
    for (const char* name : {"Zib_Env_Probe", "ZIB_ENV_PROBE", "zib_env_probe"})
        EXPECT_EQ(platform::env::get(name), want) << name;
    const auto all = platform::env::snapshot();
    const auto found = std::find_if(all.begin(), all.end(), [](const auto& e) {
        return platform::env::names_equal(e.first, "ZIB_ENV_PROBE");
    });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->first, "Zib_Env_Probe");  // the name keeps its own case
    EXPECT_EQ(found->second, want);
}

TEST(EnvWindows, CountsAsSetByTheSameRules) {
    // 0xD800 is a high surrogate with no low surrogate after it, so the value has no UTF-8 form.
    const std::wstring lone_surrogate = std::wstring(L"bad") + wchar_t(0xD800);
    const std::wstring long_value(5000, L'x');
    struct Case {
        std::optional<std::wstring> value;
        std::optional<std::string> get, get_empty_ok;
        bool present;
        std::string reason;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false, "environment variable not found"},
        {L"", std::nullopt, "", true, "environment variable is empty"},
        {lone_surrogate, std::nullopt, std::nullopt, true,
         "environment variable was not valid unicode"},
        {long_value, std::string(5000, 'x'), std::string(5000, 'x'), true,
         "environment variable is empty"},
    };
    // get treats an empty value as unset unless Empty::Set is passed, while present is true for
    // any existing variable, even one that cannot be converted; unset_reason is checked only where
    // get answers nothing.
    for (const auto& c : cases) {
        // The optional leaves the not-found case unset, and it clears the variable at the end of
        // each iteration, before the next case sets it again.
        std::optional<WideVar> var;
        if (c.value) var.emplace(L"ZIB_ENV_RULES", *c.value);
        EXPECT_EQ(platform::env::get("ZIB_ENV_RULES"), c.get) << c.reason;
        EXPECT_EQ(platform::env::get("ZIB_ENV_RULES", Empty::Set), c.get_empty_ok) << c.reason;
        EXPECT_EQ(platform::env::present("ZIB_ENV_RULES"), c.present) << c.reason;
        if (!c.get) {
            EXPECT_EQ(platform::env::unset_reason("ZIB_ENV_RULES"), c.reason);
        }
    }
}

}  // namespace
