#include "app/CommandLine.h"

#include "app/Console.h"

#include <cstring>
#include <string_view>

namespace {

// The commands an option names; "--dry-run" is one too unless it qualifies "--restore".
struct CommandOption {
    const char* name;
    Command command;
};
constexpr CommandOption kCommands[] = {
    {"--version", Command::Version}, {"--status", Command::Status},   {"--cancel", Command::Cancel},
    {"--list", Command::List},       {"--restore", Command::Restore},
};

} // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    bool dryRun = false;
    bool json = false;
    bool commandSeen = false;
    bool optionsEnded = false;
    auto choose = [&](Command command, std::string_view option) {
        if (commandSeen && line.command != command) {
            if (line.problem.empty()) {
                line.problem =
                    "'" + std::string(option) + "' cannot be combined with another command";
            }
            return;
        }
        commandSeen = true;
        line.command = command;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // A stray word never turns into a reset: only the archive after "--restore" is taken.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            if (line.problem.empty()) {
                line.problem = "unexpected argument '" + std::string(argument) + "'";
            }
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--delay") {
            delayRequested = 1;
        } else if (argument == "--no-prompt") {
            noPrompt = 1;
        } else if (argument == "--help") {
            helpRequested = 1;
        } else if (argument == "--dry-run") {
            dryRun = true;
        } else if (argument == "--json") {
            json = true;
        } else if (const auto* known = [&]() -> const CommandOption* {
                       for (const CommandOption& option : kCommands) {
                           if (argument == option.name) {
                               return &option;
                           }
                       }
                       return nullptr;
                   }()) {
            choose(known->command, argument);
            if (known->command == Command::Restore) {
                // An option right after it is no archive (a name starting with "-" is given as
                // "./-...").
                if (i + 2 < argc && std::string_view(argv[i + 1]) == "--" &&
                    argv[i + 2][0] != '\0') {
                    // "--restore -- -odd.zip": after "--" the archive may start with "-".
                    line.archive = argv[i + 2];
                    i += 2;
                } else if (i + 1 < argc && argv[i + 1][0] != '\0' && argv[i + 1][0] != '-') {
                    line.archive = argv[++i];
                } else if (line.problem.empty()) {
                    line.problem = "'--restore' needs an archive";
                }
            }
        } else if (line.problem.empty()) {
            line.problem = "unknown option '" + std::string(argument) + "'";
        }
    }
    if (!line.problem.empty()) {
        return line;
    }
    if (dryRun) {
        if (!commandSeen) {
            line.command = Command::DryRun;
        } else if (line.command == Command::Restore) {
            line.restoreMode = RestoreMode::ShowOnly;
        } else {
            line.problem = "'--dry-run' goes with a reset or '--restore' only";
            return line;
        }
    }
    // Help wins over every command, as it always did.
    if (helpRequested != 0) {
        line.command = Command::Help;
    }
    if (json) {
        // Only what shows and changes nothing has a document; a run that changes things never
        // starts because of it.
        const bool shows =
            line.command == Command::Status || line.command == Command::List ||
            line.command == Command::DryRun ||
            (line.command == Command::Restore && line.restoreMode == RestoreMode::ShowOnly);
        if (!shows) {
            line.problem = "'--json' goes with '--status', '--list' or '--dry-run' only";
            return line;
        }
        line.format = OutputFormat::Json;
    }
    return line;
}
