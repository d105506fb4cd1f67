/*
 * Decides whether a directory or a file can only have been written by a given user.
 * UntrustedDirectoryReason looks at one directory with lstat. OpenTrustedFile resolves the file's
 * directory once with realpath, then walks down from "/" one component at a time through O_PATH
 * descriptors, applying the same owner and write-bit test to each directory and finally to the
 * file it opens from the last one. Every refusal comes back as a TrustedFile carrying the path, a
 * short reason and any errno, built by the local Refused helpers.
 */
#include "qx/dsc/osdep/TrustedDirectory.h"

#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

// Why what `info` describes may have been written by someone but `owner`; empty when not.
NString OwnershipReason(const struct stat& info, uid_t owner) {
    // The owner test comes first, so an entry that is both foreign and group-writable is reported
    // as foreign: uid 1000 gives "is owned by user 1000".
    if (info.st_uid != owner) {
        return NString(("is owned by user " + std::to_string(info.st_uid)).c_str());
    }
    // Any group or other write bit refuses the entry, whether or not the sticky bit is set.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return NString("is writable by group or others");
    }
    return NString();
}

// Builds a refused result that holds no descriptor; `error` stays 0 for refusals that are not a
// failed call.
TrustedFile Refused(TrustedFile::Refused what, const std::string& where, const char* why,
                    int error = 0) {
    TrustedFile refused;
    refused.refused = what;
    refused.where = NString(where.data(), static_cast<std::uint32_t>(where.size()));
    refused.why = NString(why);
    refused.error = error;
    return refused;
}

TrustedFile Refused(TrustedFile::Refused what, const std::string& where, const NString& why) {
    return Refused(what, where, why.Data());
}

constexpr TrustedFile::Refused kDirectory = TrustedFile::Refused::Directory;
constexpr TrustedFile::Refused kFile = TrustedFile::Refused::File;

// The directory part of `path` as the system resolves it (links followed), empty with errno set
// when it cannot be resolved.
std::string ResolvedDirectory(const std::string& directory) {
    // With a null buffer, realpath allocates its result with malloc, so the result is released
    // with std::free; on failure realpath's errno is left for the caller to read.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(directory.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

} // namespace

NString UntrustedDirectoryReason(const WString& path) {
    return UntrustedDirectoryReason(path, ::geteuid());
}

NString UntrustedDirectoryReason(const WString& path, uid_t owner) {
    const NString native = NativeEntryPath(path);
    struct stat info {};
    // lstat looks at the last component itself rather than at what a link points to.
    if (RetryOnEintr([&] { return ::lstat(native.Data(), &info); }) == -1) {
        return ErrorText(errno);
    }
    if (S_ISLNK(info.st_mode)) {
        return NString("is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return NString("is not a directory");
    }
    return OwnershipReason(info, owner);
}

TrustedFile OpenTrustedFile(const WString& path, uid_t owner) {
    const NString nativeName = ToNativeName(path);
    const std::string native(nativeName.Data(), nativeName.Size());
    // Splits the path into its directory and last component: "a/b" gives "a" and "b", "/b" gives
    // "/" and "b", and "b" gives "." and "b". A trailing slash leaves an empty name, which is
    // refused as not a regular file.
    const std::size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return Refused(kFile, native, "is not a regular file");
    }
    const std::string written = slash == std::string::npos ? std::string(".")
                                : slash == 0               ? "/"
                                                           : native.substr(0, slash);
    const std::string directory = ResolvedDirectory(written);
    if (directory.empty()) {
        // errno is saved at once, before ErrorText or the NString constructors can change it.
        const int error = errno;
        return Refused(kDirectory, written, ErrorText(error).Data(), error);
    }
    // From "/" down, one component at a time; O_PATH needs no read right on the directories.
    constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A failed open of "/" is reported by the first check inside the loop, with "/" as the refused
    // path.
    UniqueDescriptor at(RetryOnEintr([&] { return ::open("/", kDirectoryFlags); }));
    std::string reached = "/";
    // Each pass first checks the directory `at` holds, "/" included, then steps into the next
    // component. For "/home/u", "/" is checked, then "/home", then "/home/u"; there begin becomes
    // 8, past the size of 7, and the loop ends with `at` on the file's directory.
    for (std::size_t begin = 1;;) {
        if (!at.IsOpen()) {
            const int error = errno;
            return Refused(kDirectory, reached, ErrorText(error).Data(), error);
        }
        struct stat info {};
        if (::fstat(at.Get(), &info) == -1) {
            const int error = errno;
            return Refused(kDirectory, reached, ErrorText(error).Data(), error);
        }
        if (const NString why = OwnershipReason(info, owner); !why.IsEmpty()) {
            return Refused(kDirectory, reached, why);
        }
        if (begin >= directory.size()) {
            break;
        }
        std::size_t end = directory.find('/', begin);
        if (end == std::string::npos) {
            end = directory.size();
        }
        const std::string component = directory.substr(begin, end - begin);
        reached = directory.substr(0, end);
        // Reset closes the previous descriptor but keeps errno, so the errno of a failed openat
        // reaches the check at the top of the loop.
        at.Reset(
            RetryOnEintr([&] { return ::openat(at.Get(), component.c_str(), kDirectoryFlags); }));
        if (!at.IsOpen() && errno == ELOOP) {
            // Resolved a moment ago: a link here now was swapped in since.
            return Refused(kDirectory, reached, "is a symbolic link");
        }
        begin = end + 1;
    }
    const std::string file = directory == "/" ? "/" + name : directory + "/" + name;
    TrustedFile opened;
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
    // the controlling one. The entry's type is checked afterwards, on the descriptor.
    opened.descriptor.Reset(RetryOnEintr([&] {
        return ::openat(at.Get(), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!opened.descriptor.IsOpen()) {
        const int error = errno;
        return error == ELOOP ? Refused(kFile, file, "is a symbolic link")
                              : Refused(kFile, file, ErrorText(error).Data(), error);
    }
    struct stat info {};
    if (::fstat(opened.descriptor.Get(), &info) == -1) {
        const int error = errno;
        return Refused(kFile, file, ErrorText(error).Data(), error);
    }
    if (!S_ISREG(info.st_mode)) {
        return Refused(kFile, file, "is not a regular file");
    }
    if (const NString why = OwnershipReason(info, owner); !why.IsEmpty()) {
        return Refused(kFile, file, why);
    }
    // On success, `refused` stays Nothing, `why` stays empty and the descriptor stays open in the
    // result.
    opened.where = NString(file.data(), static_cast<std::uint32_t>(file.size()));
    return opened;
}

} // namespace qx::dsc::osdep
