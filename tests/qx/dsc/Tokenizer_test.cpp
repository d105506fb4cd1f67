/*
 * Checks that Tokenizer::Split breaks a narrow or wide string at any character from a delimiter
 * set, comparing the results as std strings through ToStd. Runs of delimiters collapse unless
 * EmptyTokens::Keep is passed, quotes carry no meaning, embedded NULs are ordinary characters, and
 * a second Split on the same tokenizer returns nothing.
 */
#include "qx/dsc/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::dsc {
namespace {

// Copies each token through its Data() and Size() pair, so embedded NULs survive and gtest can
// compare and print std strings.
template <typename String, typename Std> std::vector<Std> ToStd(const std::vector<String>& tokens) {
    std::vector<Std> result;
    for (const String& token : tokens) {
        result.emplace_back(token.Data(), token.Size());
    }
    return result;
}

TEST(TokenizerTest, WideSplitsAtRunsOfBlanksWithoutQuoting) {
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {L"", {}},
        {L" \t\r\n ", {}},
        {L"reboot", {L"reboot"}},
        {L"  a\t b\n", {L"a", L"b"}},
        {L"is-enabled -q x.service", {L"is-enabled", L"-q", L"x.service"}},
        {L"\"a b\"", {L"\"a", L"b\""}},
        {L"a\r\n\r\nb", {L"a", L"b"}},
        {L"\u00e9t\u00e9 \u65e5", {L"\u00e9t\u00e9", L"\u65e5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
        // The delimiters are the four blank characters; skipping is the default, so a run of them
        // between tokens yields no empty token.
        Tokenizer<WString> tokenizer(WString(c.text), WString(L" \t\n\r"));
        EXPECT_EQ((ToStd<WString, std::wstring>(tokenizer.Split())), c.expected);
        EXPECT_TRUE(tokenizer.Split().empty()) << "a second Split finds the tokenizer exhausted";
    }
}

TEST(TokenizerTest, NarrowKeepsEmptyTokensWhenAsked) {
    struct Case {
        const char* text;
        std::vector<std::string> kept;
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {"fe80::1", {"fe80", "", "1"}, {"fe80", "1"}},
        {"a:", {"a", ""}, {"a"}},
        {":a", {"", "a"}, {"a"}},
        {":", {"", ""}, {}},
        {"::", {"", "", ""}, {}},
        {"", {""}, {}},
        {"1:2:3", {"1", "2", "3"}, {"1", "2", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // With Keep, n delimiters give n+1 tokens: "::" has two delimiters and so three empty
        // tokens, and even empty input gives one.
        Tokenizer<NString> keeping(NString(c.text), NString(":"), EmptyTokens::Keep);
        EXPECT_EQ((ToStd<NString, std::string>(keeping.Split())), c.kept);
        Tokenizer<NString> skipping(NString(c.text), NString(":"));
        EXPECT_EQ((ToStd<NString, std::string>(skipping.Split())), c.skipped);
    }
}

TEST(TokenizerTest, EmbeddedNulIsAnOrdinaryCharacter) {
    const char text[] = {'a', '\0', 'b', ' ', 'c'};
    // The explicit length 5 keeps the NUL at index 1 inside the text, so the first token is the
    // three bytes a, NUL, b.
    Tokenizer<NString> tokenizer(NString(text, 5), NString(" "));
    EXPECT_EQ((ToStd<NString, std::string>(tokenizer.Split())),
              (std::vector<std::string>{std::string("a\0b", 3), "c"}));
}

} // namespace
} // namespace qx::dsc
