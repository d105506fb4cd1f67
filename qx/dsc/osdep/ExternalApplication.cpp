#include "qx/dsc/osdep/ExternalApplication.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/Tokenizer.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/KillProcess.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/SleepMilliseconds.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

const std::int32_t kPollIntervalMilliseconds = 100;

bool IsExistingAbsoluteDirectory(const NString& path) {
    if (path.IsEmpty() || *path.Data() != '/') {
        return false;
    }
    struct stat status {};
    return RetryOnEintr([&] { return ::stat(path.Data(), &status); }) == 0 &&
           S_ISDIR(status.st_mode);
}

// The child's side of the start. After vfork it shares the parent's memory and stack, so it
// touches nothing but the prepared C strings: no allocation, no exceptions, and _exit rather than
// exit so that no atexit handler or static destructor runs in the child.
[[noreturn]] void ExecuteChild(const char* workingDirectory, char* const* argv) {
    if (workingDirectory != nullptr &&
        RetryOnEintr([&] { return ::chdir(workingDirectory); }) != 0) {
        ::_exit(1);
    }
    ::execvp(argv[0], argv);
    ::_exit(1);
}

// vfork returns twice into the same frame; keeping it in a frame of its own, with nothing live
// across the call but its two arguments, keeps the caller's variables out of harm's way.
[[gnu::noinline]] pid_t SpawnWithVfork(const char* workingDirectory, char* const* argv) {
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ExecuteChild(workingDirectory, argv);
    }
    return pid;
}

} // namespace

ExternalApplication::ExternalApplication(ForkMode forkMode)
    : pid_(-1), state_(Idle), exitCode_(-1),
      forkMode_(forkMode == static_cast<ForkMode>(0) ? Vfork : forkMode) {
    ExternalApplication::Reset();
}

ExternalApplication::~ExternalApplication() = default;

void ExternalApplication::Reset() {
    ScopedLock guard(lock_);
    OnReset();
    state_ = Idle;
    exitCode_ = -1;
    pid_ = -1;
}

void ExternalApplication::PrepareChild() {}

void ExternalApplication::OnReset() {}

void ExternalApplication::SetWorkingDirectory(const WString& workingDirectory) {
    ScopedLock guard(lock_);
    workingDirectory_ = workingDirectory;
}

ExternalApplication::State ExternalApplication::GetState() const {
    ScopedLock guard(lock_);
    return state_;
}

std::int32_t ExternalApplication::GetExitCode() const {
    ScopedLock guard(lock_);
    return exitCode_;
}

std::int32_t ExternalApplication::GetPid() const {
    ScopedLock guard(lock_);
    return pid_;
}

bool ExternalApplication::Start(const WString& program, const std::vector<WString>& arguments,
                                bool noThrow) {
    ScopedLock guard(lock_);
    if (state_ != Idle) {
        if (noThrow) {
            return false;
        }
        QX_THROW(exception::InvalidOperation);
    }
    // Without a program name there is nothing to look up; refuse before touching the state.
    if (program.IsEmpty() && arguments.empty()) {
        if (noThrow) {
            return false;
        }
        QX_THROW(exception::InvalidArgument);
    }

    // Everything the child needs is converted and allocated here, before it exists; a text no
    // bytes stand for is refused while the object is still Idle.
    NString workingDirectory;
    if (!workingDirectory_.IsEmpty()) {
        workingDirectory = ToNativeName(workingDirectory_);
    }
    std::vector<NString> narrowArguments;
    narrowArguments.reserve(arguments.size() + 1);
    if (!program.IsEmpty()) {
        narrowArguments.push_back(ToNativeName(program));
    }
    for (const WString& argument : arguments) {
        narrowArguments.push_back(ToNativeName(argument));
    }
    state_ = Starting;
    if (!workingDirectory_.IsEmpty() && !IsExistingAbsoluteDirectory(workingDirectory)) {
        if (noThrow) {
            return false;
        }
        QX_THROW(exception::NonexistentException);
    }
    std::vector<char*> argv;
    argv.reserve(narrowArguments.size() + 1);
    for (NString& argument : narrowArguments) {
        argv.push_back(argument.Data());
    }
    argv.push_back(nullptr);
    const char* const childDirectory =
        workingDirectory_.IsEmpty() ? nullptr : workingDirectory.Data();

    // A failure is named by the program that was to run, made ready here: errno is read before
    // the path is copied, and nothing may run between the failed call and that read.
    const NString noProgram;
    const NString& programName = narrowArguments.empty() ? noProgram : narrowArguments.front();
    pid_t pid = -1;
    if (forkMode_ == Fork) {
        pid = ::fork();
        if (pid == 0) {
            // An exception must not carry the child back into the parent's code.
            try {
                PrepareChild();
            } catch (...) {
                ::_exit(1);
            }
            ExecuteChild(childDirectory, argv.data());
        }
    } else if (forkMode_ == Vfork) {
        pid = SpawnWithVfork(childDirectory, argv.data());
    } else {
        errno = EINVAL;
    }
    if (pid < 0) {
        pid_ = -1;
        if (noThrow) {
            return false;
        }
        QX_THROW(PosixError, forkMode_ == Fork ? "fork" : "vfork", programName);
    }
    pid_ = pid;
    state_ = Running;
    return true;
}

bool ExternalApplication::Start(const WString& program, const WString& argumentString,
                                bool noThrow) {
    Tokenizer<WString> tokenizer(argumentString, WString(L" \t\n\r"));
    return Start(program, tokenizer.Split(), noThrow);
}

bool ExternalApplication::Wait(std::int32_t timeoutMilliseconds, bool killOnTimeout, bool noThrow) {
    ScopedLock guard(lock_);
    if (state_ == Idle) {
        if (noThrow) {
            return false;
        }
        QX_THROW(exception::InvalidOperation);
    }
    if (state_ == Starting || state_ == Finished) {
        return true;
    }
    const int options = timeoutMilliseconds >= 0 ? WNOHANG : 0;
    std::int32_t remaining = timeoutMilliseconds;
    for (;;) {
        int status = 0;
        const pid_t result = RetryOnEintr([&] { return ::waitpid(pid_, &status, options); });
        if (result == -1) {
            if (noThrow) {
                return false;
            }
            QX_THROW(PosixError, "waitpid", NString());
        }
        if (result == pid_) {
            if (WIFEXITED(status)) {
                state_ = Finished;
                exitCode_ = WEXITSTATUS(status);
                return true;
            }
            if (WIFSIGNALED(status)) {
                state_ = Finished;
                exitCode_ = -WTERMSIG(status);
                return true;
            }
        }
        if (timeoutMilliseconds < 0) {
            continue;
        }
        if (remaining <= 0) {
            if (killOnTimeout) {
                KillProcess(pid_);
                // Reap it so that no zombie is left; SIGKILL cannot be caught, so this returns.
                RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
                state_ = Finished;
            }
            if (noThrow) {
                return false;
            }
            QX_THROW(exception::Timeout);
        }
        const std::int32_t step = std::min(remaining, kPollIntervalMilliseconds);
        SleepMilliseconds(static_cast<std::uint32_t>(step));
        remaining -= step;
    }
}

CommandLineApplication::CommandLineApplication(const WString& workingDirectory, ForkMode forkMode)
    : ExternalApplication(forkMode) {
    SetWorkingDirectory(workingDirectory);
}

CommandLineApplication::~CommandLineApplication() = default;

std::int32_t CommandLineApplication::Run(const WString& program, const WString& argumentString) {
    Start(program, argumentString, false);
    return Wait(-1, false, true) ? GetExitCode() : -1;
}

std::int32_t CommandLineApplication::Run(const WString& program,
                                         const std::vector<WString>& arguments) {
    Start(program, arguments, false);
    return Wait(-1, false, true) ? GetExitCode() : -1;
}

} // namespace qx::dsc::osdep
