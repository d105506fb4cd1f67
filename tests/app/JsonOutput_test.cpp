// Names in the --json documents: the display text always, the bytes exactly when they are not
// UTF-8, and a document that is one line.
#include "app/JsonOutput.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonOutput, ValidUtf8) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"ascii", "/etc/qx/a.conf", true},
        {"empty", "", true},
        {"two-byte", "caf\xc3\xa9", true},
        {"four-byte", "\xf0\x9f\x98\x80", true},
        {"lone continuation", "a\x80", false},
        {"invalid lead", "odd \xff.ini", false},
        {"cut short", "caf\xc3", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"embedded NUL", std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    }
}

TEST(JsonOutput, BytesOnlyForNamesThatAreNoUtf8) {
    Json object = Json::object();
    PutName(object, "path", std::string_view("/var/caf\xc3\xa9"));
    PutName(object, "name", std::string_view("x\xfe"));
    EXPECT_EQ(object["path"], "/var/caf\xc3\xa9");
    EXPECT_FALSE(object.contains("path_bytes"));
    EXPECT_EQ(object["name"], "x\\xFE");
    EXPECT_EQ(object["name_bytes"], Json::parse("[120, 254]"));
    // The display text is valid UTF-8, so the whole document dumps without replacing anything.
    EXPECT_NO_THROW((void)object.dump());
}

TEST(JsonOutput, ADocumentStartsWithItsFormatAndCommand) {
    const Json document = NewDocument("list");
    EXPECT_EQ(document.dump(), R"({"format":1,"command":"list"})");
    EXPECT_TRUE(TextOrNull("").is_null());
    EXPECT_EQ(TextOrNull("gone"), "gone");
}

} // namespace
