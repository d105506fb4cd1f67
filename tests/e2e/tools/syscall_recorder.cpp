// Preloaded into the program by the e2e tests (LD_PRELOAD): records the calls that make a
// restore durable, in the order they are made, and fails chosen renames, so that a test can see
// the order of syncs and renames and what a restore does when a rename fails.
//
//   RECORDER_TRACE=FILE          append one line per call: "PROGRAM CALL PATH [PATH]", with the
//                                paths of descriptors as /proc/self/fd shows them
//   RECORDER_FAIL_RENAME_TO=NAME fail (EIO) the renames from a ".resetqxconfig-restore-" name to
//   RECORDER_FAIL_COUNT=N        the name NAME, the first N of them (default 1)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

constexpr char kStagePrefix[] = ".resetqxconfig-restore-";

template <typename Function> Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string PathOf(int descriptor) {
    if (descriptor == AT_FDCWD) {
        return ".";
    }
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const ssize_t length = readlink(link, path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("?");
}

std::string Joined(int directory, const char* name) {
    if (name[0] == '/') {
        return name;
    }
    return PathOf(directory) + "/" + name;
}

void Record(const std::string& line) {
    const char* trace = getenv("RECORDER_TRACE");
    if (trace == nullptr) {
        return;
    }
    const int saved = errno;
    const int file = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) {
        const std::string text = std::string(program_invocation_short_name) + " " + line + "\n";
        (void)!write(file, text.data(), text.size());
        close(file);
    }
    errno = saved;
}

// Whether this rename is one to fail.
bool FailRename(const char* from, const char* to) {
    static int failed = 0;
    const char* target = getenv("RECORDER_FAIL_RENAME_TO");
    if (target == nullptr) {
        return false;
    }
    const char* count = getenv("RECORDER_FAIL_COUNT");
    const int limit = count != nullptr ? atoi(count) : 1;
    const char* fromName = strrchr(from, '/') != nullptr ? strrchr(from, '/') + 1 : from;
    const char* toName = strrchr(to, '/') != nullptr ? strrchr(to, '/') + 1 : to;
    if (strncmp(fromName, kStagePrefix, sizeof kStagePrefix - 1) != 0 ||
        strcmp(toName, target) != 0 || failed >= limit) {
        return false;
    }
    ++failed;
    return true;
}

int Renamed(int fromDirectory, const char* from, int toDirectory, const char* to,
            unsigned int flags) {
    if (FailRename(from, to)) {
        Record("rename-failed " + Joined(fromDirectory, from) + " " + Joined(toDirectory, to));
        errno = EIO;
        return -1;
    }
    using Rename = int (*)(int, const char*, int, const char*, unsigned int);
    static const Rename next = Next<Rename>("renameat2");
    const int result = next(fromDirectory, from, toDirectory, to, flags);
    if (result == 0) {
        Record("rename " + Joined(fromDirectory, from) + " " + Joined(toDirectory, to));
    }
    return result;
}

int Synced(const char* call, int descriptor) {
    using Sync = int (*)(int);
    const Sync next = Next<Sync>(call);
    const int result = next(descriptor);
    Record(std::string(call) + " " + PathOf(descriptor));
    return result;
}

} // namespace

extern "C" {

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
    return Renamed(fromDirectory, from, toDirectory, to, flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return Renamed(fromDirectory, from, toDirectory, to, 0);
}

int rename(const char* from, const char* to) {
    return Renamed(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int fsync(int descriptor) {
    return Synced("fsync", descriptor);
}

int fdatasync(int descriptor) {
    return Synced("fdatasync", descriptor);
}

int syncfs(int descriptor) {
    return Synced("syncfs", descriptor);
}
}
