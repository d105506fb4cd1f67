/*
 * Resolves the argument of a restore into an absolute path of an archive file. FindArchive takes
 * one of three routes: "latest" lists the backup root through ArchivesOf and takes the first
 * entry; a bare name is looked up only inside the backup root, with ".zip" added when missing;
 * anything with a slash is made absolute against the current directory. The bare-name and path
 * routes both end in a no-follow status check, so each returns only a regular file itself.
 */
#include "app/restore/ArchiveChoice.h"

#include "app/Archives.h"
#include "app/DisplayText.h"
#include "app/Locations.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <string_view>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

constexpr std::string_view kZip = ".zip";

// Whether `path` is a regular file itself (a link at its end is not followed).
bool IsRegularFile(const std::string& path) {
    osdep::EntryStatus info;
    return osdep::StatusOf(path, osdep::LinkRule::NoFollow, info) == 0 &&
           info.kind == osdep::EntryKind::RegularFile;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The archive a prune keeps first.
std::optional<WString> Latest(const WString& backupRoot) {
    const std::string root = NativeBytes(backupRoot);
    std::vector<Archive> archives;
    try {
        archives = ArchivesOf(NString(root.c_str()));
    } catch (const osdep::OSException& error) {
        // A missing backup root just means there is no archive yet; any other listing error goes
        // to the caller.
        if (error.osError() == ENOENT) {
            return std::nullopt;
        }
        throw;
    }
    if (archives.empty()) {
        return std::nullopt;
    }
    return WideName(WithoutTrailingSlashes(root) + "/" + archives.front().name);
}

// `path` made absolute against the current directory.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    const std::string current = osdep::CurrentDirectory();
    // An empty current directory yields an empty path, which FindArchive treats as no match.
    if (current.empty()) {
        return "";
    }
    // Example: current "/" and "a/b.zip" give "/a/b.zip" rather than "//a/b.zip"; current "/srv"
    // gives "/srv/a/b.zip".
    return current == "/" ? "/" + path : current + "/" + path;
}

} // namespace

std::optional<WString> FindArchive(const std::string& argument, const WString& backupRoot) {
    // An embedded NUL would cut the path short at the system call, so such an argument matches
    // nothing.
    if (argument.empty() || argument.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (argument == "latest") {
        return Latest(backupRoot);
    }
    if (argument.find('/') == std::string::npos) {
        // A bare name is never looked for in the current directory: anyone may have put a file
        // of that name there.
        if (argument == "." || argument == "..") {
            return std::nullopt;
        }
        const std::string root = NativeBytes(backupRoot);
        // Example: "x" and "x.zip" both look for "x.zip" in the root, so the extension is never
        // doubled.
        const std::string name = EndsWith(argument, kZip) ? argument : argument + ".zip";
        if (const std::string inRoot = root + "/" + name; IsRegularFile(inRoot)) {
            return WideName(inRoot);
        }
        return std::nullopt;
    }
    const std::string path = Absolute(argument);
    if (!path.empty() && IsRegularFile(path)) {
        return WideName(path);
    }
    return std::nullopt;
}
