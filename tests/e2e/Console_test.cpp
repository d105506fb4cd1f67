// The console dialogue of whole runs, compared byte for byte with golden transcripts.
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole golden file in binary mode, so line endings compare byte for byte. A file that
// cannot be opened yields an empty string, and the comparison at the test then fails unless the
// output is empty too.
std::string Golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(E2E_GOLDEN_DIR) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One row of the table: the command line, what is typed on standard input, who runs it, the
// expected transcript and exit status, and what must have happened on the system afterwards.
struct Dialogue {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    e2e::User user;
    const char* golden;
    // Expected exit status. The rows use 0, 1 for a user who is not the superuser, 2 for a refused
    // command line, 125 for a declined question and 6 for a failed reboot.
    int status;
    bool runs; // the reset ran: the setup tool was closed first
    // Whether a "reboot" line must appear among the recorded calls.
    bool reboots;
    // Zero leaves the sandbox's reboot outcome as it is; any other value is handed to
    // SetRebootExit. Only the last row sets it, so the default lets the other rows leave it out.
    int rebootExit = 0;
};

// Test names and failure messages show the dialogue by its name.
void PrintTo(const Dialogue& dialogue, std::ostream* out) {
    *out << dialogue.name;
}

const Dialogue kDialogues[] = {
    {"help", {"--help"}, "", e2e::User::Root, "help.txt", 0, false, false},
    {"help as a user", {"--help"}, "", e2e::User::Nobody, "help.txt", 0, false, false},
    {"help wins over everything",
     {"--no-prompt", "--delay", "--help"},
     "y\n",
     e2e::User::Root,
     "help.txt",
     0,
     false,
     false},
    {"not the superuser", {}, "y\n", e2e::User::Nobody, "not_superuser.txt", 1, false, false},
    {"not the superuser, no prompt",
     {"--no-prompt"},
     "",
     e2e::User::Nobody,
     "not_superuser.txt",
     1,
     false,
     false},
    {"declined", {}, "n\n", e2e::User::Root, "declined.txt", 125, false, false},
    {"declined with NO", {}, "  NO\n", e2e::User::Root, "declined.txt", 125, false, false},
    // A mistyped option never leads to a reset: refused before anything else, even the banner.
    {"options in other case are refused",
     {"--Help", "-h"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"a short option is refused", {"-n"}, "y\n", e2e::User::Root, "empty.txt", 2, false, false},
    {"a misspelt dry run is refused",
     {"--dryrun"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"an unknown option after a known one is refused",
     {"--no-prompt", "--now"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"restore without an archive is refused",
     {"--restore", "--no-prompt"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"two commands are refused",
     {"--status", "--cancel"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"a stray word is refused, nothing run",
     {"restore", "latest"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"a stray word after the options is refused",
     {"--no-prompt", "now"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"a word after '--' is no option, and refused",
     {"--", "--no-prompt"},
     "y\n",
     e2e::User::Root,
     "empty.txt",
     2,
     false,
     false},
    {"version", {"--version"}, "", e2e::User::Nobody, "version.txt", 0, false, false},
    {"end of input at the question", {}, "", e2e::User::Root, "declined.txt", 125, false, false},
    {"maybe, then YES", {}, "maybe\nYES\n", e2e::User::Root, "maybe_then_yes.txt", 0, true, false},
    {"'yes now' leaves 'now' for the reboot question",
     {},
     "yes now\n",
     e2e::User::Root,
     "yes_now.txt",
     0,
     true,
     false},
    {"no prompt", {"--no-prompt"}, "n\n", e2e::User::Root, "no_prompt.txt", 0, true, false},
    {"no prompt, closed input",
     {"--no-prompt"},
     "",
     e2e::User::Root,
     "no_prompt.txt",
     0,
     true,
     false},
    {"reboot after 'x'",
     {"--no-prompt"},
     "x\ny\n",
     e2e::User::Root,
     "no_prompt_reboot_after_x.txt",
     0,
     true,
     true},
    // The operator asked for a reboot that did not happen: not everything was done.
    {"reboot fails", {"--no-prompt"}, "y\n", e2e::User::Root, "reboot_fails.txt", 6, true, true, 1},
};

// An empty fixture whose parameter is one Dialogue, so each row of kDialogues becomes its own
// test.
class ConsoleDialogue : public ::testing::TestWithParam<Dialogue> {};

TEST_P(ConsoleDialogue, MatchesGoldenTranscript) {
    E2E_REQUIRE_SANDBOX();
    const Dialogue& d = GetParam();
    e2e::Sandbox sandbox;
    // Only rows that name a reboot exit change what the simulated reboot returns.
    if (d.rebootExit != 0) {
        sandbox.SetRebootExit(d.rebootExit);
    }
    const e2e::Result result = sandbox.Run(d.args, d.input, d.user);
    // Standard output must equal the whole golden file; standard error is only printed as context
    // when the status differs.
    EXPECT_EQ(result.out, Golden(d.golden));
    EXPECT_EQ(result.status, d.status) << result.err;
    // Every refusal must also print a usage line on standard error. The leading "\n" requires at
    // least one line of message before it.
    if (d.status == 2) {
        EXPECT_NE(result.err.find("\nUsage: resetqxconfig "), std::string::npos) << result.err;
    }

    const std::string calls = sandbox.Calls();
    const std::string killall = "killall -qw QXDravell.exe\n";
    // rfind(killall, 0) == 0 is a starts-with test: closing the setup tool must be the very first
    // call of a run that went on.
    if (d.runs) {
        EXPECT_EQ(calls.rfind(killall, 0), 0u) << "the setup tool is closed first:\n" << calls;
    } else {
        // A run that never went on, such as help, a refusal or a decline, may not have called
        // anything at all.
        EXPECT_EQ(calls, "") << "nothing may run before the operator agreed";
    }
    // The "\n" before "reboot" makes it match only as a whole line after another. In every row
    // that reboots, killall comes first, so a reboot line is never the first one.
    EXPECT_EQ(calls.find("\nreboot\n") != std::string::npos, d.reboots) << calls;

    // Nothing is written before the operator agreed; only a run that went on installs the
    // boot-time cleanup.
    const char script[] = "/var/lib/resetqxconfig/reset-qx-config-reboot-script";
    const char unit[] = "/etc/systemd/system/reset-qx-config-init.service";
    // The unit and the script must both exist exactly when the run went on. When it did not, the
    // directory itself must be absent too.
    EXPECT_EQ(sandbox.Exists(unit), d.runs);
    EXPECT_EQ(sandbox.Exists(script), d.runs);
    if (!d.runs) {
        EXPECT_FALSE(sandbox.Exists("/var/lib/resetqxconfig")) << "nothing is created";
    }
}

// Derives each test name from the row's name, because gtest allows only letters, digits and '_'.
// Every other character becomes '_', so "help as a user" turns into "help_as_a_user". The row
// names map to distinct results, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Console, ConsoleDialogue, ::testing::ValuesIn(kDialogues),
                         [](const ::testing::TestParamInfo<Dialogue>& info) {
                             std::string name;
                             for (char c : std::string(info.param.name)) {
                                 // The cast to unsigned char keeps isalnum defined for bytes above
                                 // 127.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

} // namespace
