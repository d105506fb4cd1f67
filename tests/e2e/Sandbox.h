#pragma once

// Runs resetqxconfig (or any command) as root in a private mount namespace whose /etc, /var and
// /usr/share are overlays kept in a temporary directory of the test, with stand-ins for systemctl,
// reboot and killall; the rest of the root file system is read-only there, except /tmp. The work
// is done by the script tests/e2e/sandbox; this wraps it for tests.

#include <sys/types.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

/// Where the program keeps its files in a default installation (no relocation).
namespace paths {
inline constexpr char kDataDirectory[] = "/var/lib/resetqxconfig";
inline constexpr char kBackupRoot[] = "/var/lib/resetqxconfig/ResetConfigs";
inline constexpr char kLog[] = "/var/lib/resetqxconfig/ResetConfigs/ResetHistory.log";
inline constexpr char kScript[] = "/var/lib/resetqxconfig/reset-qx-config-reboot-script";
inline constexpr char kUnit[] = "/etc/systemd/system/reset-qx-config-init.service";
inline constexpr char kConfigDirectory[] = "/usr/share/qx-resetqxconfig/";
} // namespace paths

/// The user a command runs as inside the sandbox.
enum class User { Root, Nobody };

/// What one command left behind: its standard output and error, and its exit code (128 + the
/// signal number when a signal ended it, -1 when it was killed for running too long).
struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

/// One sandbox directory. Files a test places and everything its runs write stay in the upper
/// directories until the destructor, which removes the directory unless KEEP_SANDBOX is set.
/// Operations throw std::runtime_error when the sandbox itself fails (never for the command's own
/// failure), and std::invalid_argument for a path outside /etc, /var and /usr/share.
class Sandbox {
public:
    /// True when this machine can make the namespace and the overlays (root, unshare allowed);
    /// otherwise false with the reason in *why. Probes once per process.
    static bool Available(std::string* why);

    /// The program under test and the sandbox script, as the build configured them.
    static std::string ProgramPath();
    static std::string ScriptPath();

    /// Creates and lays out a fresh temporary directory; throws std::runtime_error on failure.
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    /// The sandbox's own directory (upper/, calls, state/ ...).
    const std::filesystem::path& Directory() const { return directory_; }

    /// Places a file (or an empty directory) for the next runs; missing parents are created with
    /// the mode and owner of the real directory of that name, else 0755 root.
    void PutFile(const std::string& absolutePath, const std::string& content, mode_t mode = 0644);
    void PutDirectory(const std::string& absolutePath, mode_t mode = 0755);

    /// Answers of the stand-ins: "systemctl is-enabled/is-active UNIT" succeed for the units
    /// named here; "systemctl stop UNIT", any other systemctl verb ("enable", "disable",
    /// "daemon-reload"), reboot and killall exit with the code given (defaults 0, 0, 0, 1).
    void SetEnabled(const std::string& unit);
    void SetActive(const std::string& unit);
    void SetStopExit(const std::string& unit, int code);
    void SetSystemctlExit(const std::string& verb, int code);
    void SetRebootExit(int code);
    void SetKillallExit(int code);

    /// A bash script every stand-in runs after recording its call and before answering, with
    /// the program name and the arguments ("systemctl" "stop" "x.service") and SANDBOX_DIR set
    /// to Directory(); it runs inside the namespace as root, so it can change the system (or the
    /// stand-ins' state) between two calls. Its output goes to standard error. Replaces any
    /// earlier hook.
    void SetHook(const std::string& bashScript);

    /// Removes a real program (zip, unzip, rm, ...) from the commands' PATH.
    void HideProgram(const std::string& name);

    /// Longest time a command may run before it is killed (default 60 seconds).
    void SetTimeout(std::chrono::seconds timeout) { timeout_ = timeout; }

    /// Runs the program under test with these arguments (argv[0] is added).
    Result Run(const std::vector<std::string>& args, const std::string& stdinText,
               User user = User::Root, const std::vector<std::string>& env = {});

    /// Runs any command (looked up on the sandbox's PATH) in the same kind of namespace over the
    /// same upper directories; `env` holds NAME=VALUE settings that override the defaults.
    Result RunInside(const std::vector<std::string>& command, const std::string& stdinText = "",
                     User user = User::Root, const std::vector<std::string>& env = {});

    /// The stand-ins' calls so far, one line each ("systemctl stop x.service").
    std::string Calls() const;
    void ClearCalls();

    /// Where an absolute path under /etc, /var or /usr/share is kept in the upper directories.
    std::filesystem::path Upper(const std::string& absolutePath) const;
    /// Content of a file the runs wrote or the test placed; throws std::runtime_error when missing.
    std::string Read(const std::string& absolutePath) const;
    /// True when the upper directories hold the path (a removal inside shows as absent).
    bool Exists(const std::string& absolutePath) const;
    /// Everything the upper directories hold, one entry a line, sorted: path, type, mode, owner,
    /// group, modification time (ns), and a file's content or a link's target. Two equal
    /// snapshots mean nothing under /etc, /var and /usr/share was changed in between.
    std::string Snapshot() const;

private:
    void WriteState(const std::filesystem::path& relative, const std::string& content);
    void MakeParents(const std::string& absolutePath);

    std::filesystem::path directory_;
    std::chrono::seconds timeout_{60};
    bool programCopied_ = false;
};

} // namespace e2e

// Skips the current test, loudly, when the sandbox cannot work on this machine.
#define E2E_REQUIRE_SANDBOX()                                                                      \
    do {                                                                                           \
        std::string e2eWhy_;                                                                       \
        if (!::e2e::Sandbox::Available(&e2eWhy_)) {                                                \
            std::fprintf(stderr, "\n*** SKIPPED: the e2e sandbox cannot run here: %s ***\n\n",     \
                         e2eWhy_.c_str());                                                         \
            GTEST_SKIP() << "*** the e2e sandbox cannot run here: " << e2eWhy_ << " ***";          \
        }                                                                                          \
    } while (0)
