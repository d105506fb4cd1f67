/*
 * Checks IsValidUnitName, which accepts only the name of one unit. That means ASCII letters,
 * digits and the characters seen in the accepted rows; at most one '@', not at the start; no
 * leading '-'; a non-empty stem; and a known lowercase suffix. Glob characters, blanks, slashes,
 * control and non-ASCII characters are refused, and so are names longer than the limit.
 */
#include "app/UnitName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnitNameTest, OnlyNamesOfOneUnitThatSystemdAccepts) {
    const struct {
        const wchar_t* name;
        bool valid;
    } cases[] = {
        {L"qxzrssvr.service", true},
        {L"qx-acq_d.service", true},
        {L"getty@tty1.service", true},
        {L"getty@.service", true},
        {L"dev-disk-by\\x2dlabel-data.mount", true},
        {L"a:b.socket", true},
        {L"x.target", true},
        {L"x.timer", true},
        {L"x.path", true},
        {L"x.slice", true},
        {L"x.scope", true},
        {L"x.swap", true},
        {L"x.automount", true},
        {L"x.device", true},
        {L"", false},
        {L"*", false},
        {L"*.service", false},
        {L"qx?.service", false},
        {L"qx[ab].service", false},
        {L"a b.service", false},
        {L"x.service\tfoo", false},
        {L"x.service foo", false},
        {L"-Hroot@host", false},
        {L"-H.service", false},
        {L"--now.service", false},
        {L"@x.service", false},
        {L"a@b@c.service", false},
        {L"qxzrssvr", false},
        {L"qxzrssvr.", false},
        {L".service", false},
        {L"x.Service", false},
        {L"x.services", false},
        {L"x/y.service", false},
        {L"caf\u00e9.service", false},
        {L"x\n.service", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidUnitName(qx::dsc::WString(c.name)), c.valid)
            << std::string(c.name, c.name + std::wstring(c.name).size());
    }
    // 247 characters plus ".service" is 255 characters and is accepted. One more character is
    // refused.
    const std::wstring longest = std::wstring(247, L'a') + L".service";
    EXPECT_TRUE(IsValidUnitName(qx::dsc::WString(longest.c_str())));
    EXPECT_FALSE(IsValidUnitName(qx::dsc::WString((L"a" + longest).c_str())));
}

} // namespace
