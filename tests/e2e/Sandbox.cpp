/*
 * Wraps a bash sandbox script so that tests can run commands in a private namespace whose writes
 * under /etc, /var and /usr/share land in a per-sandbox upper directory. The constructor makes the
 * temporary directory and runs the script's init step. Run copies the program under test in once
 * and hands off to RunInside, which builds the script's run command line, passes stdin through a
 * file and collects stdout and stderr from files via RunProcess. Setup calls (PutFile,
 * PutDirectory, the Set methods, HideProgram) write straight into upper/, state/ and bin/ before a
 * run, and Read, Exists, Calls and Snapshot inspect what the runs left there. Available probes
 * once per process by building a throwaway Sandbox.
 */
#include "tests/e2e/Sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef E2E_PROGRAM
#error "E2E_PROGRAM must name the program under test"
#endif
#ifndef E2E_SANDBOX_SCRIPT
#error "E2E_SANDBOX_SCRIPT must name the sandbox script"
#endif

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Upper and MakeParents accept only paths under these roots, and TemporaryBase refuses a base
// inside any of them.
const char* const kOverlaid[] = {"/etc", "/var", "/usr/share"};

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("sandbox: " + what);
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const fs::path& path, const std::string& content,
                std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | std::ios::out | mode);
    out << content;
    out.close();
    if (!out) {
        Fail("cannot write " + path.string());
    }
}

// The appended slash keeps "/etcx" from matching "/etc". Nothing is normalised here, so callers
// must reject ".." components themselves, as Upper does.
bool UnderOverlay(const std::string& path, const std::string& root) {
    return path == root || path.rfind(root + "/", 0) == 0;
}

// The directory for sandboxes: the temporary directory unless it lies under an overlaid
// directory or has characters the overlay options cannot carry.
fs::path TemporaryBase() {
    std::error_code ec;
    // Canonicalising resolves symlinks, so the overlay check below sees where the directory really
    // is; on any error ec is set and the fallback is taken.
    fs::path base = fs::canonical(fs::temp_directory_path(ec), ec);
    const std::string text = base.string();
    bool usable = !ec && !text.empty() && text.find_first_of(" \t\n,:") == std::string::npos;
    for (const char* root : kOverlaid) {
        usable = usable && !UnderOverlay(text, root);
    }
    // The fallback is not checked again; for example, TMPDIR=/var/tmp canonicalises under /var and
    // so yields /tmp.
    return usable ? base : fs::path("/tmp");
}

// Runs argv with standard input from `in` and output to `out` and `err`; returns the exit code,
// 128 + the signal, or -1 after killing its process group at the timeout.
int RunProcess(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out,
               const fs::path& err, std::chrono::seconds timeout) {
    // Everything the child needs is prepared before fork: it only redirects and executes.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const std::string inPath = in.string(), outPath = out.string(), errPath = err.string();

    const pid_t pid = fork();
    if (pid < 0) {
        Fail(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // A new process group lets the timeout's kill(-pid) also reach everything the script
        // starts.
        setpgid(0, 0);
        // O_CLOEXEC closes these originals at execv, while the dup2 copies on 0, 1 and 2 stay open
        // because dup2 does not copy the flag.
        const int inFd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (inFd < 0 || outFd < 0 || errFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 ||
            dup2(errFd, 2) < 0) {
            // 126 for a setup failure and 127 for a failed exec follow the shell's conventions,
            // but the parent cannot tell them from the command's own exit codes.
            _exit(126);
        }
        // execv does not search PATH, so args[0] must be a full path; every caller here passes
        // /bin/bash.
        execv(args[0], args.data());
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG polling every 5 ms lets the deadline be checked without signals or extra
        // threads.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            Fail(std::string("waitpid: ") + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The child may be killed before its own setpgid has run, in which case the group kill
            // finds nothing and the direct kill still ends it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // Reaping after the kill leaves no zombie; EINTR is retried.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // For example, a command ended by SIGKILL (9) returns 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string Trimmed(std::string text) {
    // Strips only trailing newlines and spaces, so "abc \n" becomes "abc" while leading whitespace
    // stays.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void CheckName(const std::string& name, const char* what) {
    // The name becomes a file name under state/ or bin/, so a slash, "." or ".." would reach
    // outside that directory or name the directory itself.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw std::invalid_argument(std::string("sandbox: unusable ") + what + ": '" + name + "'");
    }
}

} // namespace

std::string Sandbox::ProgramPath() {
    return E2E_PROGRAM;
}

std::string Sandbox::ScriptPath() {
    return E2E_SANDBOX_SCRIPT;
}

bool Sandbox::Available(std::string* why) {
    static std::once_flag once;
    static bool available = false;
    static std::string reason;
    // call_once makes concurrent callers share a single probe, and the statics keep its answer for
    // the rest of the process.
    std::call_once(once, [] {
        if (geteuid() != 0) {
            reason = "not running as root (effective user id " + std::to_string(geteuid()) + ")";
            return;
        }
        try {
            // The probe builds a complete sandbox, so a failing init throws and the exception's
            // message becomes the reason.
            Sandbox probe;
            const fs::path dir = probe.Directory();
            const int status =
                RunProcess({"/bin/bash", ScriptPath(), "probe", dir.string()}, "/dev/null",
                           dir / "probe.out", dir / "probe.out", std::chrono::seconds(60));
            if (status == 0) {
                available = true;
            } else {
                // The script's own message, if it printed one, is the reason; otherwise the exit
                // code is reported.
                reason = Trimmed(ReadWhole(dir / "probe.out"));
                if (reason.empty()) {
                    reason = "the probe exited with " + std::to_string(status);
                }
            }
        } catch (const std::exception& e) {
            reason = e.what();
        }
    });
    if (why != nullptr) {
        *why = reason;
    }
    return available;
}

Sandbox::Sandbox() {
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string.
    std::string pattern = (TemporaryBase() / "resetqxconfig-e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    directory_ = pattern;
    const int status =
        RunProcess({"/bin/bash", ScriptPath(), "init", directory_.string()}, "/dev/null",
                   directory_ / "init.out", directory_ / "init.err", std::chrono::seconds(60));
    // A constructor that throws gets no destructor call, so the directory is removed here before
    // throwing.
    if (status != 0) {
        const std::string err = ReadWhole(directory_ / "init.err");
        std::error_code ec;
        fs::remove_all(directory_, ec);
        Fail("init failed (" + std::to_string(status) + "): " + err);
    }
}

Sandbox::~Sandbox() {
    // Any value, even an empty one, keeps the directory.
    if (std::getenv("KEEP_SANDBOX") != nullptr) {
        std::fprintf(stderr, "sandbox kept in %s\n", directory_.c_str());
        return;
    }
    std::error_code ec;
    // Errors go into ec and are ignored, so the destructor never throws.
    fs::remove_all(directory_, ec);
}

fs::path Sandbox::Upper(const std::string& absolutePath) const {
    const fs::path path(absolutePath);
    // Relative paths and any "." or ".." component are rejected; "/etc/../root/x" starts with
    // "/etc" but still throws.
    bool clean = path.is_absolute();
    for (const fs::path& part : path) {
        clean = clean && part != ".." && part != ".";
    }
    for (const char* root : kOverlaid) {
        if (clean && UnderOverlay(absolutePath, root)) {
            // Dropping the leading slash keeps the operator from replacing directory_ with the
            // root; for example, "/etc/a" maps to directory_/upper/etc/a.
            return directory_ / "upper" / absolutePath.substr(1);
        }
    }
    throw std::invalid_argument("sandbox: not an absolute path under /etc, /var or /usr/share: " +
                                absolutePath);
}

void Sandbox::MakeParents(const std::string& absolutePath) {
    const char* root = nullptr;
    // Callers run Upper first, so a root is always found; the roots cannot overlap, so the last
    // match is the only one.
    for (const char* candidate : kOverlaid) {
        if (UnderOverlay(absolutePath, candidate)) {
            root = candidate;
        }
    }
    // Each missing directory copies the real one's mode and owner: in an overlay the upper
    // directory's attributes win.
    fs::path real = root;
    // root + 1 skips the leading slash, as in Upper.
    fs::path upper = directory_ / "upper" / (root + 1);
    // For "/var/a/b/f" this gives "a/b"; for a file directly in a root it gives ".", which the
    // loop skips.
    const fs::path relative = fs::path(absolutePath).parent_path().lexically_relative(root);
    for (const fs::path& part : relative) {
        if (part == ".") {
            continue;
        }
        real /= part;
        upper /= part;
        // An upper directory that already exists keeps its current mode and owner.
        if (fs::is_directory(upper)) {
            continue;
        }
        struct stat info {};
        const bool known = stat(real.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions.
        const mode_t mode = known ? (info.st_mode & 07777) : 0755;
        // chmod runs after mkdir because the umask may have cleared bits of the requested mode;
        // chown runs only when there is a real directory to copy from.
        if (mkdir(upper.c_str(), mode) != 0 || chmod(upper.c_str(), mode) != 0 ||
            (known && chown(upper.c_str(), info.st_uid, info.st_gid) != 0)) {
            Fail("cannot create " + upper.string() + ": " + std::strerror(errno));
        }
    }
}

void Sandbox::PutFile(const std::string& absolutePath, const std::string& content, mode_t mode) {
    // Upper runs first so that an invalid path throws before any directory is created.
    const fs::path upper = Upper(absolutePath);
    MakeParents(absolutePath);
    WriteWhole(upper, content);
    // The ofstream creates the file with the umask's default mode and leaves an existing file's
    // mode alone, so the mode is set explicitly afterwards.
    if (chmod(upper.c_str(), mode) != 0) {
        Fail("chmod " + upper.string() + ": " + std::strerror(errno));
    }
}

void Sandbox::PutDirectory(const std::string& absolutePath, mode_t mode) {
    const fs::path upper = Upper(absolutePath);
    MakeParents(absolutePath);
    // EEXIST is tolerated, so calling this on an existing directory just resets its mode.
    if ((mkdir(upper.c_str(), mode) != 0 && errno != EEXIST) || chmod(upper.c_str(), mode) != 0) {
        Fail("cannot create " + upper.string() + ": " + std::strerror(errno));
    }
}

void Sandbox::WriteState(const fs::path& relative, const std::string& content) {
    // WriteWhole creates no parents, so the directories under state/ must already exist.
    WriteWhole(directory_ / "state" / relative, content, std::ios::trunc);
}

void Sandbox::SetEnabled(const std::string& unit) {
    CheckName(unit, "unit");
    // Each call appends one line, so repeated names simply repeat.
    WriteWhole(directory_ / "state" / "enabled", unit + "\n", std::ios::app);
}

void Sandbox::SetActive(const std::string& unit) {
    CheckName(unit, "unit");
    WriteWhole(directory_ / "state" / "active", unit + "\n", std::ios::app);
}

void Sandbox::SetStopExit(const std::string& unit, int code) {
    CheckName(unit, "unit");
    WriteState(fs::path("exit") / "systemctl-stop" / unit, std::to_string(code) + "\n");
}

void Sandbox::SetSystemctlExit(const std::string& verb, int code) {
    CheckName(verb, "verb");
    // Stop codes are kept per unit under exit/systemctl-stop/, which this single-file form cannot
    // express.
    if (verb == "stop") {
        throw std::invalid_argument("sandbox: use SetStopExit for systemctl stop");
    }
    WriteState(fs::path("exit") / ("systemctl-" + verb), std::to_string(code) + "\n");
}

void Sandbox::SetRebootExit(int code) {
    WriteState(fs::path("exit") / "reboot", std::to_string(code) + "\n");
}

void Sandbox::SetKillallExit(int code) {
    WriteState(fs::path("exit") / "killall", std::to_string(code) + "\n");
}

void Sandbox::SetHook(const std::string& bashScript) {
    WriteState("hook", bashScript);
}

void Sandbox::HideProgram(const std::string& name) {
    CheckName(name, "program name");
    std::error_code ec;
    fs::remove(directory_ / "bin" / name, ec);
    if (ec) {
        Fail("cannot hide " + name + ": " + ec.message());
    }
}

Result Sandbox::Run(const std::vector<std::string>& args, const std::string& stdinText, User user,
                    const std::vector<std::string>& env) {
    // A copy in the sandbox, so that the unprivileged user can reach it whatever the build tree's
    // modes.
    const fs::path program = directory_ / "prog" / fs::path(ProgramPath()).filename();
    // The copy is made once per Sandbox; a program rebuilt during the object's life is not copied
    // again.
    if (!programCopied_) {
        fs::create_directories(program.parent_path());
        // Modes are set explicitly so that nobody can traverse and execute regardless of the
        // umask.
        fs::permissions(program.parent_path(), fs::perms(0755));
        fs::copy_file(ProgramPath(), program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        programCopied_ = true;
    }
    std::vector<std::string> command{program.string()};
    command.insert(command.end(), args.begin(), args.end());
    return RunInside(command, stdinText, user, env);
}

Result Sandbox::RunInside(const std::vector<std::string>& command, const std::string& stdinText,
                          User user, const std::vector<std::string>& env) {
    if (command.empty()) {
        throw std::invalid_argument("sandbox: empty command");
    }
    std::vector<std::string> argv{"/bin/bash", ScriptPath(),
                                  "run",       directory_.string(),
                                  "--user",    user == User::Root ? "root" : "nobody"};
    for (const std::string& setting : env) {
        if (setting.find('=') == std::string::npos) {
            throw std::invalid_argument("sandbox: environment setting without '=': " + setting);
        }
        // Checking for '=' here makes a malformed setting throw invalid_argument instead of
        // reaching the script.
        argv.insert(argv.end(), {"--env", setting});
    }
    // "--" ends the script's options, so a command whose words begin with "--" is not taken as an
    // option.
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());

    // The same three files serve every run; RunProcess truncates the outputs, so each Result
    // reflects only its own run.
    const fs::path in = directory_ / "stdin", out = directory_ / "stdout",
                   err = directory_ / "stderr";
    WriteWhole(in, stdinText);
    Result result;
    result.status = RunProcess(argv, in, out, err, timeout_);
    result.out = ReadWhole(out);
    result.err = ReadWhole(err);
    // The script reports namespace setup failures through this file; it becomes an exception
    // rather than a failed Result.
    if (fs::exists(directory_ / "setup-error")) {
        Fail("cannot run inside the namespace: " + Trimmed(ReadWhole(directory_ / "setup-error")));
    }
    if (result.status == -1) {
        // The note explains the -1 to a test that prints r.err on failure.
        result.err += "sandbox: killed after " + std::to_string(timeout_.count()) + " seconds\n";
    }
    return result;
}

std::string Sandbox::Calls() const {
    return ReadWhole(directory_ / "calls");
}

void Sandbox::ClearCalls() {
    // The call log is truncated to empty rather than removed, so Calls can still read it.
    WriteWhole(directory_ / "calls", "");
}

std::string Sandbox::Read(const std::string& absolutePath) const {
    // Checking Exists first makes a whiteout raise runtime_error instead of reading the device
    // node.
    if (!Exists(absolutePath)) {
        Fail("no such file in the upper directories: " + absolutePath);
    }
    return ReadWhole(Upper(absolutePath));
}

bool Sandbox::Exists(const std::string& absolutePath) const {
    struct stat info {};
    // lstat counts a symlink even if its target is missing; Upper throws for a path outside the
    // roots.
    if (lstat(Upper(absolutePath).c_str(), &info) != 0) {
        return false;
    }
    // A removal inside the namespace leaves a whiteout: a character device 0:0.
    return !(S_ISCHR(info.st_mode) && major(info.st_rdev) == 0 && minor(info.st_rdev) == 0);
}

std::string Sandbox::Snapshot() const {
    const fs::path top = directory_ / "upper";
    std::vector<std::string> lines;
    // The recursive iterator does not follow symlinked directories by default, so a link is listed
    // once with its target.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0) {
            Fail("cannot examine " + entry.path().string() + ": " + std::strerror(errno));
        }
        char meta[128];
        // The mode keeps its type bits, so a regular file with mode 0644 prints as 100644.
        std::snprintf(meta, sizeof meta, " %06o %u:%u %lld.%09ld",
                      static_cast<unsigned>(info.st_mode), static_cast<unsigned>(info.st_uid),
                      static_cast<unsigned>(info.st_gid),
                      static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
        std::string line = "/" + entry.path().lexically_relative(top).string() + meta;
        if (S_ISLNK(info.st_mode)) {
            line += " -> " + fs::read_symlink(entry.path()).string();
        } else if (S_ISREG(info.st_mode)) {
            line += " [" + ReadWhole(entry.path()) + "]";
        }
        lines.push_back(std::move(line));
    }
    // Sorting is needed because directory iteration order is unspecified, and two snapshots must
    // compare equal.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace e2e
