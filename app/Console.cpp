#include "app/Console.h"

#include "qx/dsc/osdep/ProcessState.h"

#include <cctype>
#include <iostream>
#include <string>

std::int32_t delayRequested = 0;
std::int32_t noPrompt = 0;
std::int32_t helpRequested = 0;

std::int32_t ReadYesNo() {
    // Formatted extraction: leading white space is skipped and the rest of the line stays
    // unread for the next question. Standard output is tied to standard input, so a question
    // printed without a line end is visible before the read.
    std::string word;
    std::cin >> word;
    // At a terminal the question's line is ended, so that what follows starts on its own line;
    // scripted output stays as it was.
    static const bool terminal = qx::dsc::osdep::IsTerminal(qx::dsc::osdep::StandardStream::Output);
    if (std::cin.fail() && terminal) {
        std::cout << "\n" << std::flush;
    }
    for (char& c : word) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (word == "Y" || word == "YES") {
        return 1;
    }
    if (word == "N" || word == "NO") {
        return 0;
    }
    return -2;
}

bool InputEnded() {
    return std::cin.fail();
}

bool AskYesNo(const char* question) {
    for (;;) {
        Print(question);
        const std::int32_t answer = ReadYesNo();
        if (answer == 0 || answer == 1) {
            return answer == 1;
        }
        // A closed input can never say yes: asking again would loop for ever.
        if (InputEnded()) {
            return false;
        }
    }
}

void Print(const char* text) {
    std::cout << text << std::flush;
}

void PrintErrorLine(const char* text, std::int32_t status) {
    std::cout << "\033[31m" << text << std::flush;
    std::cout << "Error code: " << status << "\n" << std::flush;
    std::cout << "\033[0m"
              << "\n"
              << std::flush;
}

void Print(const std::string& text) {
    Print(text.c_str());
}

void PrintRed(const std::string& line) {
    Print("\033[31m" + line + "\033[0m\n");
}
