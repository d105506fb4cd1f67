// The command line as the program understands it: what each form asks for, and what is refused
// before anything runs.
#include "app/CommandLine.h"
#include "app/Console.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of the table: the words after the program name, then what an accepted parse must give.
// When problem is not empty only the problem text is compared, so a refused row's command, mode,
// archive and format are not checked.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Command command;
    RestoreMode mode = RestoreMode::Restore;
    // Compared exactly for accepted rows, so a row that expects no archive must leave this empty.
    std::string archive = "";
    // Empty when accepted; otherwise a piece of the reason given.
    std::string problem = "";
    // Text unless the row expects the parse to choose Json. The accepted rows that pass --json set
    // it; the refused ones do not need to.
    OutputFormat format = OutputFormat::Text;
};

// gtest finds this printer through argument-dependent lookup, because it shares the anonymous
// namespace with Case. A failing row is then reported by its name rather than as raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The order of words within a row matters in places. "--dry-run" before "--restore" still gives
// ShowOnly. "--json" is accepted before or after "--list". "--help" wins even when it follows
// "--status" and "--json", and that row is then refused only because of "--json".
const Case kCases[] = {
    {"nothing is a reset", {}, Command::Reset},
    {"options of a reset", {"--no-prompt", "--delay"}, Command::Reset},
    {"help wins over a command", {"--status", "--help"}, Command::Help},
    {"dry run alone", {"--dry-run"}, Command::DryRun},
    {"restore takes the next word",
     {"--restore", "latest"},
     Command::Restore,
     RestoreMode::Restore,
     "latest"},
    {"restore shown only",
     {"--dry-run", "--restore", "a.zip"},
     Command::Restore,
     RestoreMode::ShowOnly,
     "a.zip"},
    {"an archive after '--' may start with '-'",
     {"--restore", "--", "-odd.zip"},
     Command::Restore,
     RestoreMode::Restore,
     "-odd.zip"},
    {"a stray word",
     {"restore", "latest"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "unexpected argument 'restore'"},
    {"a stray word after an option",
     {"--no-prompt", "now"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "unexpected argument 'now'"},
    {"a second word after the archive",
     {"--restore", "a.zip", "b.zip"},
     Command::Restore,
     RestoreMode::Restore,
     "a.zip",
     "unexpected argument 'b.zip'"},
    {"a word after '--'",
     {"--", "--no-prompt"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "unexpected argument '--no-prompt'"},
    {"a lone dash", {"-"}, Command::Reset, RestoreMode::Restore, "", "unexpected argument '-'"},
    {"an unknown option",
     {"--Help"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "unknown option '--Help'"},
    {"restore without an archive",
     {"--restore"},
     Command::Restore,
     RestoreMode::Restore,
     "",
     "needs an archive"},
    {"restore followed by an option",
     {"--restore", "--no-prompt"},
     Command::Restore,
     RestoreMode::Restore,
     "",
     "needs an archive"},
    {"two commands",
     {"--status", "--cancel"},
     Command::Status,
     RestoreMode::Restore,
     "",
     "cannot be combined"},
    {"dry run with status",
     {"--dry-run", "--status"},
     Command::Status,
     RestoreMode::Restore,
     "",
     "'--dry-run' goes with"},
    {"status as a document",
     {"--status", "--json"},
     Command::Status,
     RestoreMode::Restore,
     "",
     "",
     OutputFormat::Json},
    {"list as a document",
     {"--json", "--list"},
     Command::List,
     RestoreMode::Restore,
     "",
     "",
     OutputFormat::Json},
    {"dry run as a document",
     {"--dry-run", "--json"},
     Command::DryRun,
     RestoreMode::Restore,
     "",
     "",
     OutputFormat::Json},
    {"restore shown as a document",
     {"--restore", "a.zip", "--dry-run", "--json"},
     Command::Restore,
     RestoreMode::ShowOnly,
     "a.zip",
     "",
     OutputFormat::Json},
    {"json with a reset",
     {"--json"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "'--json' goes with"},
    {"json with a reset without prompt",
     {"--no-prompt", "--json"},
     Command::Reset,
     RestoreMode::Restore,
     "",
     "'--json' goes with"},
    {"json with cancel",
     {"--cancel", "--json"},
     Command::Cancel,
     RestoreMode::Restore,
     "",
     "'--json' goes with"},
    {"json with a real restore",
     {"--restore", "a.zip", "--json"},
     Command::Restore,
     RestoreMode::Restore,
     "a.zip",
     "'--json' goes with"},
    {"json with help",
     {"--status", "--json", "--help"},
     Command::Help,
     RestoreMode::Restore,
     "",
     "'--json' goes with"},
    {"json with version",
     {"--version", "--json"},
     Command::Version,
     RestoreMode::Restore,
     "",
     "'--json' goes with"},
};

// Empty fixture whose parameter is one row of kCases.
class CommandLineCase : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCase, ParsesAsExpected) {
    const Case& c = GetParam();
    // Shared globals that are zeroed before the parse and again after it. A flag left set by one
    // row cannot then reach the next row or a later test.
    delayRequested = noPrompt = helpRequested = 0;
    // The first word plays argv[0], so the parse sees the row's words from argv[1] on, as it would
    // from a real shell.
    std::vector<std::string> words{"resetqxconfig"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        // The pointers reach into the strings held by words. This holds only because words is not
        // changed again after this loop.
        argv.push_back(word.data());
    }
    // argv ends with a null pointer, as a real one does. The count passed is words.size(), so the
    // null is not counted.
    argv.push_back(nullptr);
    const CommandLine line = ParseCommandLine(static_cast<int>(words.size()), argv.data());
    if (c.problem.empty()) {
        EXPECT_EQ(line.problem, "");
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.restoreMode, c.mode);
        EXPECT_EQ(line.archive, c.archive);
        EXPECT_EQ(line.format, c.format);
    } else {
        // A substring match: only the quoted piece in the row must appear, and the wording around
        // it may change. The full problem text is printed on failure.
        EXPECT_NE(line.problem.find(c.problem), std::string::npos) << line.problem;
    }
    delayRequested = noPrompt = helpRequested = 0;
}

// Builds one test per row and names each one after the row.
INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // gtest accepts only letters, digits and '_' in test names, so every
                             // other character becomes '_'. For example, "a lone dash" becomes
                             // "a_lone_dash". The cast to unsigned char keeps isalnum defined for
                             // bytes above 127.
                             for (char c : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

} // namespace
