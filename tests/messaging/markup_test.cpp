#include "messaging/markup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "messaging/message_block.hpp"

namespace {

using messaging::markup::Quotes;

TEST(Markup, EntitiesAndTheSizeEachCharacterTakesAgree) {
    const struct {
        char c;
        const char* kept;
        const char* escaped;
    } cases[] = {{'&', "&amp;", "&amp;"}, {'<', "&lt;", "&lt;"},   {'>', "&gt;", "&gt;"},
                 {'"', "\"", "&quot;"},   {'\'', "'", "'"},        {'a', "a", "a"},
                 {'\n', "\n", "\n"},      {'\xC3', "\xC3", "\xC3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.c));
        for (const auto& [quotes, want] :
             {std::pair{Quotes::Kept, c.kept}, {Quotes::Escaped, c.escaped}}) {
            std::string out;
            messaging::markup::append_escaped(out, c.c, quotes);
            EXPECT_EQ(out, want);
        }
    }
    // Every byte: what a writer writes is as long as a measure says, for either set and for the
    // hook block's own escape, which budgets a cut body by the measure.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (const Quotes quotes : {Quotes::Kept, Quotes::Escaped}) {
            std::string out;
            messaging::markup::append_escaped(out, c, quotes);
            EXPECT_EQ(out.size(), messaging::markup::escaped_size(c, quotes)) << b;
        }
        EXPECT_EQ(messaging::message_block::xml_escape(std::string(1, c)).size(),
                  messaging::message_block::xml_escaped_size(c))
            << b;
    }
}

}  // namespace
