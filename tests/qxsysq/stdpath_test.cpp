/*
 * Tests standard-directory lookups in two ways. Most tests run the probe binary (QXTEST_PROBE) as
 * a child with fork and execve, because the table is built once at start-up from the environment.
 * Each child gets a chosen provider library through LD_LIBRARY_PATH and its QXTEST_ settings, and
 * its stdout is parsed into a ProbeResult. Results are checked against kDefaults, and a
 * ProviderLog temp file records which names the provider was asked. The StdPath tests run in this
 * process, whose table was built without a provider.
 */
#include "qxsysq/stdpath.h"

#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qxhtl/err/Exception.h"
#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Expected defaults in table order, 19 entries; order matters because the provider log and
// ProbeResult::table are compared index by index against it.
const std::vector<std::pair<std::string, std::string>> kDefaults = {
    {"prefixdir", "/usr"},
    {"execprefixdir", "/usr"},
    {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},
    {"libdir", "/usr/lib"},
    {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},
    {"nativelibdir", "/usr/lib64"},
    {"multiarchlibdir", "/usr/lib/x86_64-linux-gnu"},
    {"libexecdir", "/usr/libexec"},
    {"sharedstatedir", "/var/lib"},
    {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},
    {"sysconfdir", "/etc"},
    {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},
    {"includedir", "/usr/include"},
    {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

std::vector<std::string> allNames() {
    std::vector<std::string> names;
    for (const auto& d : kDefaults) {
        names.push_back(d.first);
    }
    return names;
}

struct ProbeResult {
    int exitStatus = -1;
    // Keeping the leading '=' or '!' lets one string comparison tell a value from an error; a
    // repeated label keeps its last line.
    std::map<std::string, std::string> lines; // label -> "=value" or "!code what"
    std::vector<std::string> table;           // "name=value" in table order
};

// Runs the probe with the test's environment stripped of the provider settings, plus `env`.
ProbeResult runProbe(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // A prefix test (rfind at 0), so a provider path or failure injection in the test's own
        // environment never reaches the child; only `env` can add them.
        if (entry.rfind("LD_LIBRARY_PATH=", 0) != 0 && entry.rfind("QXTEST_", 0) != 0) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // envp and argv point into the strings' buffers, so those vectors must not grow after this
    // point.
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {QXTEST_PROBE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    ProbeResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    // The child closes both pipe ends after dup2, so the parent's read sees end-of-file once the
    // child exits.
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails; _exit skips the forked copy's exit handlers, and the
        // parent sees status 127.
        _exit(127);
    }
    // Without closing the parent's write end, read would never return 0 and the loop below would
    // not end.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            qx::dsc::osdep::RetryOnEintr([&] { return read(fds[0], buffer, sizeof buffer); });
        // Zero is end-of-file; a negative result is an error that persisted after EINTR retries.
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    (void)qx::dsc::osdep::RetryOnEintr([&] { return waitpid(pid, &status, 0); });
    // WEXITSTATUS is only meaningful after a normal exit; a killed child yields -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // "table bindir=/usr/bin" becomes "bindir=/usr/bin" by dropping the six-character prefix.
        if (line.rfind("table ", 0) == 0) {
            result.table.push_back(line.substr(6));
            continue;
        }
        // Splits at the first '=' or '!': "bindi!-52008 " gives key "bindi" and value "!-52008 ",
        // and the empty label's line "!-52008 " gives key "".
        const auto cut = line.find_first_of("=!");
        if (cut != std::string::npos) {
            result.lines[line.substr(0, cut)] = line.substr(cut);
        }
    }
    return result;
}

std::string providerEnv() {
    return std::string("LD_LIBRARY_PATH=") + QXTEST_PROVIDER_DIR;
}

// A temporary file for the provider's log of asked names, removed afterwards.
class ProviderLog {
public:
    // mkstemp rewrites the XXXXXX in place and leaves an empty file, so names() returns nothing if
    // the provider never writes.
    ProviderLog() {
        char name[] = "/tmp/qxsysq-reloc-log.XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            close(fd);
        }
        path_ = name;
    }
    ~ProviderLog() { std::remove(path_.c_str()); }
    std::string env() const { return "QXTEST_RELOC_LOG=" + path_; }
    std::vector<std::string> names() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    std::string path_;
};

// map::at throws on a missing label, which gtest reports as a failure of the test.
void expectDefaults(const ProbeResult& r) {
    EXPECT_EQ(r.exitStatus, 0);
    for (const auto& [name, value] : kDefaults) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.lines.at(name), "=" + value);
    }
    EXPECT_EQ(r.lines.at("@shared"), "=/var/lib");
    EXPECT_EQ(r.lines.at("@dataroot"), "=/usr/share");
}

std::vector<std::string> withAccessors(std::vector<std::string> names) {
    names.push_back("@shared");
    names.push_back("@dataroot");
    return names;
}

TEST(StdPathChild, WithoutProviderDefaultsStand) {
    expectDefaults(runProbe({}, withAccessors(allNames())));
}

TEST(StdPathChild, ProviderWithoutFunctionIsSilent) {
    ProviderLog log;
    expectDefaults(runProbe({std::string("LD_LIBRARY_PATH=") + QXTEST_NOFUNCTION_DIR, log.env()},
                            withAccessors(allNames())));
    // A provider library lacking the relocation function is never called, so the log stays empty.
    EXPECT_TRUE(log.names().empty());
}

TEST(StdPathChild, ProviderAnsweringZeroKeepsDefaultsAndIsAskedEveryNameInOrder) {
    ProviderLog log;
    expectDefaults(runProbe({providerEnv(), log.env()}, withAccessors(allNames())));
    EXPECT_EQ(log.names(), allNames()); // once, at start-up, in table order
}

TEST(StdPathChild, RelocatesOneName) {
    const ProbeResult r =
        runProbe({providerEnv(), "QXTEST_RELOC=datarootdir=/opt/x"}, withAccessors(allNames()));
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.lines.at("@dataroot"), "=/opt/x");
    EXPECT_EQ(r.lines.at("datarootdir"), "=/opt/x");
    for (const auto& [name, value] : kDefaults) {
        if (name != "datarootdir") {
            SCOPED_TRACE(name);
            EXPECT_EQ(r.lines.at(name), "=" + value);
        }
    }
    EXPECT_EQ(r.lines.at("@shared"), "=/var/lib");
}

// 254 characters plus the terminator fill the 255-byte relocation buffer whose allocation
// RelocationBufferAllocationFailure makes fail.
TEST(StdPathChild, UnterminatedProviderAnswerIsCutToTheBuffer) {
    const ProbeResult r =
        runProbe({providerEnv(), "QXTEST_RELOC=sharedstatedir=@fill"}, {"sharedstatedir"});
    EXPECT_EQ(r.lines.at("sharedstatedir"), "=" + std::string(254, 'x'));
}

// The provider fails at bindir, so it is not asked for sbindir. Entries already relocated keep
// their new values, bindir and later entries keep defaults, and every lookup reports -52006, even
// for an unknown name.
TEST(StdPathChild, FailureAtBindirStopsRelocationAndFailsEveryLookup) {
    ProviderLog log;
    const ProbeResult r =
        runProbe({providerEnv(), log.env(),
                  "QXTEST_RELOC=prefixdir=/p;execprefixdir=/e;bindir=!;sbindir=/s"},
                 withAccessors({"prefixdir", "bindir", "sharedstatedir", "datarootdir", "nosuchdir",
                                "@table"}));
    EXPECT_EQ(r.exitStatus, 0);
    for (const char* label : {"prefixdir", "bindir", "sharedstatedir", "datarootdir", "nosuchdir",
                              "@shared", "@dataroot"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(r.lines.at(label), "!-52006 "); // code only: no error data
    }
    EXPECT_EQ(log.names(), (std::vector<std::string>{"prefixdir", "execprefixdir", "bindir"}));
    ASSERT_EQ(r.table.size(), 19u);
    EXPECT_EQ(r.table[0], "prefixdir=/p");
    EXPECT_EQ(r.table[1], "execprefixdir=/e");
    EXPECT_EQ(r.table[2], "bindir=/usr/bin");
    EXPECT_EQ(r.table[3], "sbindir=/usr/sbin");
}

// Matching is exact and case-sensitive: a different case, a trailing slash, a prefix or an empty
// name gives -52008, while a valid name in the same run still succeeds.
TEST(StdPathChild, UnknownAndWrongCaseNames) {
    const ProbeResult r = runProbe(
        {providerEnv()}, {"SharedStateDir", "sharedstatedir/", "bindi", "", "datarootdir"});
    for (const char* label : {"SharedStateDir", "sharedstatedir/", "bindi", ""}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(r.lines.at(label), "!-52008 ");
    }
    EXPECT_EQ(r.lines.at("datarootdir"), "=/usr/share");
}

// Reads a string member from the error data carried in what(), returning "<absent>" when the
// member is missing.
std::string member(const std::string& what, const char* key) {
    std::size_t length = 0;
    const char* raw = errdata_getString(errdata_findMember(what.c_str(), key), "<absent>", &length);
    return std::string(raw, length);
}

TEST(StdPathChild, RelocationBufferAllocationFailure) {
    const ProbeResult r =
        runProbe({providerEnv(), "QXTEST_FAIL_ALLOC=255"}, {"datarootdir", "@shared", "@table"});
    const std::string line = r.lines.at("datarootdir");
    ASSERT_EQ(line.rfind("!-52000 ", 0), 0u) << line;
    // Skips the eight characters of "!-52000 ", leaving only the error data.
    const std::string what = line.substr(8);
    EXPECT_EQ(member(what, "file"), "qxapal/memory.cpp");
    EXPECT_EQ(member(what, "component"), "resetqxco");
    EXPECT_GT(errdata_getInt(errdata_findMember(what.c_str(), "line"), 0), 0);
    EXPECT_EQ(member(what, "error_constant"), "<absent>");
    // @shared reports the identical failure text, so accessors share the start-up error.
    EXPECT_EQ(r.lines.at("@shared"), line);
    EXPECT_EQ(r.table.size(), 19u); // built, then left at its defaults
}

TEST(StdPathChild, TableAllocationFailure) {
    // 127 bytes and a NUL: the first block of every status-aware string.
    const ProbeResult r = runProbe({}, {"datarootdir", "@table"});
    // A baseline run without injection shows that any failure below comes from the 128-byte
    // allocation.
    ASSERT_EQ(r.lines.at("datarootdir"), "=/usr/share");
    const ProbeResult failed = runProbe({"QXTEST_FAIL_ALLOC=128"}, {"datarootdir", "@table"});
    const std::string line = failed.lines.at("datarootdir");
    ASSERT_EQ(line.rfind("!-52000 ", 0), 0u) << line;
    const std::string what = line.substr(8);
    EXPECT_EQ(member(what, "error_constant"), "qxapalerr_memoryFull");
    EXPECT_EQ(member(what, "file"), "qxhtl/err/Allocator.cpp");
    EXPECT_EQ(member(what, "component"), "resetqxconfig");
    // No table lines are printed, unlike the relocation failure, where the table was already
    // built.
    EXPECT_TRUE(failed.table.empty());
}

// In this process the table was built at start-up without a provider.
TEST(StdPath, StatusPassingLookup) {
    // The status-passing overload reports errors through the status instead of throwing.
    qxerr::Status status;
    qxerr::ByteString value;
    qxsysq::getStandardDirectory("docdir", value, status);
    EXPECT_EQ(status.code(), 0);
    EXPECT_STREQ(value.c_str(), "/usr/share/doc");

    // An unknown name sets the error code and leaves the output string as it was.
    qxsysq::getStandardDirectory("DocDir", value, status);
    EXPECT_EQ(status.code(), -52008);
    EXPECT_STREQ(value.c_str(), "/usr/share/doc"); // unchanged

    qxerr::ByteString untouched;
    qxsysq::getStandardDirectory("bindir", untouched, status); // status holds an error
    EXPECT_EQ(status.code(), -52008);
    EXPECT_STREQ(untouched.c_str(), "");

    // A positive code such as 2 does not block the lookup, and the call keeps it rather than
    // resetting it to 0.
    qxerr::Status warned;
    ASSERT_TRUE(warned.setCode(2));
    qxsysq::getStandardDirectory("bindir", untouched, warned);
    EXPECT_EQ(warned.code(), 2);
    EXPECT_STREQ(untouched.c_str(), "/usr/bin");
}

// These run against this process's provider-free table, so plain defaults are expected in both
// narrow and wide forms.
TEST(StdPath, AccessorsReturnDefaultsAndThrowNothing) {
    EXPECT_EQ(qxsysq::getSharedStateDirUtf8(), "/var/lib");
    EXPECT_EQ(qxsysq::getDataRootDirUtf8(), "/usr/share");
    const qx::dsc::WString shared = qxsysq::getSharedStateDir();
    EXPECT_EQ(std::wstring(shared.Data(), shared.Size()), L"/var/lib");
    const qx::dsc::WString dataRoot = qxsysq::getDataRootDir();
    EXPECT_EQ(std::wstring(dataRoot.Data(), dataRoot.Size()), L"/usr/share");
}

} // namespace
