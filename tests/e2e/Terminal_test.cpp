// At a terminal the operator sees the copy's progress and a summary of the run; the same run
// without a terminal prints neither (the golden transcripts of the other tests hold that).
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Terminal, ShowsProgressAndASummaryOfWhatWasDoneAndHowToCancelIt) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/a.zdb", "a\n");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/sub/b.zdb", "bb\n");
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "[C]\n");
    sandbox.PutFile(
        "/usr/share/qx-resetqxconfig/acq.ini",
        "[Paths]\np=/var/local/tarvane/acq/calibration.ini\n[Services]\ns=qxacqd.service\n");
    sandbox.SetActive("qxacqd.service");
    // Both output streams on one pseudo-terminal, as an operator's shell has them.
    (void)sandbox.Run({"--version"}, "");
    const std::string program = (sandbox.Directory() / "prog" / "resetqxconfig").string();
    const e2e::Result result =
        sandbox.RunInside({"script", "-qefc", program + " --no-prompt", "/dev/null"}, "");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string& out = result.out;
    for (const char* expected : {
             "Copying /var/local/tarvane/zrs/Data/: 3 of 3 entries, 5 B of 5 B",
             "Copying /var/local/tarvane/acq/calibration.ini: 1 of 1 entries, 4 B of 4 B",
             "   Summary:\r\n   - Backup archive: /var/lib/resetqxconfig/ResetConfigs/",
             "   - Services stopped: qxacqd.service\r\n",
             "   - Removed at the next boot:\r\n       /var/local/tarvane/zrs/Data\r\n"
             "       /var/local/tarvane/acq/calibration.ini\r\n",
             "   - To cancel this before rebooting: resetqxconfig --cancel\r\n",
         }) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
    }
    // The archive's progress ends with everything read (the manifest counts too).
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Archiving 6 entries: (\d+ B) of \1 read)")))
        << out;
    // The summary comes before the reboot notice.
    EXPECT_LT(out.find("Summary:"), out.find("Your system needs to be rebooted")) << out;
    // The input ended at the reboot question: its line is ended all the same.
    EXPECT_NE(out.find("Would you like to reboot now? (Y/N): \r\n"), std::string::npos) << out;
}

} // namespace
