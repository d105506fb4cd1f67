// Child program for the runner tests. Modes, chosen by argv[1]:
//   exit N     exits with status N
//   signal N   kills itself with signal N
//   sleep MS [N]  sleeps MS milliseconds, then exits N (default 0)
//   report ... writes its working directory, then every argv entry, one per line, to the file
//              named by QX_TEST_CHILD_REPORT, then exits 0
// Without a mode, or with an unknown one, it exits with 100.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 100;
    }
    const char* mode = argv[1];
    if (std::strcmp(mode, "exit") == 0 && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (std::strcmp(mode, "signal") == 0 && argc > 2) {
        const int signalNumber = std::atoi(argv[2]);
        std::signal(signalNumber, SIG_DFL);
        ::kill(::getpid(), signalNumber);
        return 101;
    }
    if (std::strcmp(mode, "sleep") == 0 && argc > 2) {
        const long ms = std::atol(argv[2]);
        timespec request{ms / 1000, (ms % 1000) * 1000000L};
        while (::nanosleep(&request, &request) != 0) {
        }
        return argc > 3 ? std::atoi(argv[3]) : 0;
    }
    if (std::strcmp(mode, "report") == 0) {
        const char* reportPath = std::getenv("QX_TEST_CHILD_REPORT");
        if (reportPath == nullptr) {
            return 102;
        }
        FILE* report = std::fopen(reportPath, "w");
        if (report == nullptr) {
            return 103;
        }
        char cwd[4096];
        std::fprintf(report, "%s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
        for (int i = 0; i < argc; ++i) {
            std::fprintf(report, "%s\n", argv[i]);
        }
        return std::fclose(report) == 0 ? 0 : 104;
    }
    return 100;
}
