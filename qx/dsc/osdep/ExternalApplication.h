#pragma once

#include "qx/dsc/Noncopyable.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/RecursiveLock.h"

#include <cstdint>
#include <vector>

namespace qx::dsc::osdep {

/// Runs one external program as a child process and waits for it. The child inherits standard
/// input, output, error, the environment and every other open descriptor; the program is looked
/// up on PATH. Start, Wait and Reset are serialised per object. An object runs one program; Reset
/// makes it ready for the next. Neither copied nor assigned.
class ExternalApplication : private Noncopyable {
public:
    /// How the child is created. Any other value makes Start fail as a failed creation.
    enum ForkMode : std::int32_t { Fork = 1, Vfork = 2 };
    /// Life of one run: Idle -> Starting -> Running -> Finished; Reset returns to Idle.
    enum State : std::int32_t { Idle = 0, Starting = 1, Running = 2, Finished = 3 };

    /// An Idle object with no working directory; a fork mode of 0 means Vfork. Throws only
    /// std::bad_alloc.
    explicit ExternalApplication(ForkMode forkMode = Vfork);
    /// Neither signals nor waits for a child that may still run.
    virtual ~ExternalApplication();

    /// Returns the object to Idle (exit code and pid -1) after OnReset; a running child is left
    /// alone. Throws whatever OnReset throws.
    virtual void Reset();

    /// Starts `program` (left out when empty) followed by `arguments` as the child's argv; the
    /// first entry is looked up on PATH. Returns true once the child exists. Failures return false
    /// with noThrow, else throw: InvalidOperation when not Idle, InvalidArgument when program and
    /// arguments are both empty (the object stays Idle), NonexistentException when the working
    /// directory is not an existing absolute directory, PosixError when the child cannot be
    /// created. The texts reach the child as the bytes of ToNativeName; its InvalidArgument (a
    /// NUL, a value no bytes stand for) always propagates, the object staying Idle. A failed exec
    /// in the child shows as exit code 1.
    bool Start(const WString& program, const std::vector<WString>& arguments, bool noThrow);
    /// As above with `argumentString` split at blanks, tabs and line ends (no quoting).
    bool Start(const WString& program, const WString& argumentString, bool noThrow);

    /// Waits for the child to end: at most timeoutMilliseconds, polling every 100 ms (negative:
    /// without limit). True once the end was observed, or at once when Starting or Finished. On
    /// timeout with killOnTimeout the child is killed with SIGKILL and reaped, the object becomes
    /// Finished with exit code -1; without it the object stays Running. Failures return false
    /// with noThrow, else throw: InvalidOperation when Idle, Timeout, PosixError when waitpid
    /// fails. A failure to kill always throws PosixError.
    bool Wait(std::int32_t timeoutMilliseconds, bool killOnTimeout, bool noThrow);

    /// The current state of the run.
    State GetState() const;
    /// The child's exit status (0 to 255), minus the signal that killed it, or -1 while unknown.
    std::int32_t GetExitCode() const;
    /// The child's process id, -1 when there is none.
    std::int32_t GetPid() const;

protected:
    /// Runs in the child after fork, before the directory change and exec; never after vfork.
    /// It must restrict itself to async-signal-safe calls; an exception ends the child with 1.
    virtual void PrepareChild();
    /// Called first by Reset, for subclasses holding resources tied to one run.
    virtual void OnReset();

    /// The directory the child starts in; empty keeps the parent's.
    void SetWorkingDirectory(const WString& workingDirectory);

private:
    std::int32_t pid_;
    WString workingDirectory_;
    State state_;
    std::int32_t exitCode_;
    ForkMode forkMode_;
    mutable RecursiveLock lock_;
};

/// An ExternalApplication that runs one command to its end.
class CommandLineApplication : public ExternalApplication {
public:
    /// Runs children in `workingDirectory` (empty: the parent's). Throws std::bad_alloc.
    explicit CommandLineApplication(const WString& workingDirectory = WString(),
                                    ForkMode forkMode = Vfork);
    ~CommandLineApplication() override;

    /// Starts the program with the argument string split at blanks and waits without limit.
    /// Returns the exit code, or -1 when the wait failed. Start's exceptions propagate.
    std::int32_t Run(const WString& program, const WString& argumentString);
    /// As above with an argument list.
    std::int32_t Run(const WString& program, const std::vector<WString>& arguments);
};

} // namespace qx::dsc::osdep
