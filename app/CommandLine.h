#pragma once

#include <string>

/// What the operator asked for.
enum class Command { Reset, Help, Version, DryRun, Status, Cancel, List, Restore };

/// Whether a restore only shows what it would do.
enum class RestoreMode { Restore, ShowOnly };

/// How a command that only shows something writes it: prose, or one JSON document.
enum class OutputFormat { Text, Json };

/// The command line as understood, or why it was refused.
struct CommandLine {
    Command command = Command::Reset;
    RestoreMode restoreMode = RestoreMode::Restore;
    /// "--json": one JSON document on standard output instead of prose.
    OutputFormat format = OutputFormat::Text;
    /// The archive given to "--restore".
    std::string archive;
    /// Empty when the command line is usable; otherwise what is wrong with it (for the usage
    /// message).
    std::string problem;
};

/// The usage line printed on standard error after a refused command line.
inline constexpr char kUsageLine[] =
    "Usage: resetqxconfig [--no-prompt] [--delay]\n"
    "       resetqxconfig --dry-run | --status | --list [--json]\n"
    "       resetqxconfig --help | --version\n"
    "       resetqxconfig --cancel [--no-prompt]\n"
    "       resetqxconfig --restore ARCHIVE [--no-prompt | --dry-run [--json]]\n";

/// Reads every argument after the program's name. Sets the option flags "--delay",
/// "--no-prompt" and "--help" as they are seen. The argument after "--restore" is its archive.
/// Refused: an unknown option, any other argument (also after "--", which ends the options),
/// "--restore" without an archive, two different commands, "--dry-run" with a command other than
/// "--restore", "--json" with anything but "--status", "--list", "--dry-run" or
/// "--restore ARCHIVE --dry-run" (also with "--help").
CommandLine ParseCommandLine(int argc, char** argv);
