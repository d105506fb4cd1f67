#pragma once

#include <cstdint>
#include <string>

// Option flags, 0 at start and set to 1 when the option is seen; never reset.
extern std::int32_t delayRequested; ///< "--delay": wait 2 seconds before starting.
extern std::int32_t noPrompt;       ///< "--no-prompt": skip the description and the question.
extern std::int32_t helpRequested;  ///< "--help": print the help line and stop.

/// Reads one word from standard input: 1 for yes ("Y", "YES"), 0 for no ("N", "NO"), -2 otherwise.
std::int32_t ReadYesNo();

/// True once standard input has ended or failed, so that no question waits for it again.
bool InputEnded();

/// Prints `question` and reads answers until one is yes or no, asking again after anything else;
/// end of input counts as no. True for yes.
bool AskYesNo(const char* question);

/// Prints `text` as it stands and flushes.
void Print(const char* text);
/// Prints `text` as it stands and flushes.
void Print(const std::string& text);
/// Prints `line` in red, then a line end.
void PrintRed(const std::string& line);

/// Prints a step's red error line: `text` (ending in a line end), the code line, the reset code.
void PrintErrorLine(const char* text, std::int32_t status);
