/*
 * Walks an absolute path down from "/" with openat, one component per step, each opened from the
 * descriptor of the directory before it, so that the result is reached through no link. SplitLast
 * splits off the last component of a path as text, without touching the file system.
 */
#include "qx/dsc/osdep/PathWalk.h"

#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

Descriptor OpenDirectoryNoLinks(std::string_view path, WalkProblem& problem) {
    problem = WalkProblem{};
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A relative or empty path is refused with EINVAL before anything is opened.
    if (path.empty() || path[0] != '/') {
        problem = {WalkProblem::Kind::Other, std::string(path), EINVAL};
        return Descriptor();
    }
    Descriptor current(RetryOnEintr([] { return ::open("/", kFlags); }));
    if (!current.IsOpen()) {
        const int error = errno;
        problem = {WalkProblem::Kind::Other, "/", error};
        return current;
    }
    std::size_t start = 1;
    // For "/a//b/" the empty pieces between and after the slashes are skipped, so only "a" and "b"
    // are opened; for "/" the loop does not run and the root itself is returned.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string component(path.substr(start, end - start));
        // where is the path up to this component: "/a/b" while opening "b" of "/a/b/c".
        const std::string where(path.substr(0, end));
        start = end + 1;
        if (component.empty()) {
            continue;
        }
        Descriptor next(
            RetryOnEintr([&] { return ::openat(current.Get(), component.c_str(), kFlags); }));
        if (!next.IsOpen()) {
            const int error = errno;
            // ELOOP and ENOTDIR do not tell a link from another file: look at what is there.
            struct stat info {};
            if (error == ENOENT) {
                problem = {WalkProblem::Kind::Missing, where, error};
            } else if ((error == ELOOP || error == ENOTDIR) &&
                       RetryOnEintr([&] {
                           return ::fstatat(current.Get(), component.c_str(), &info,
                                            AT_SYMLINK_NOFOLLOW);
                       }) == 0) {
                problem = {S_ISLNK(info.st_mode) ? WalkProblem::Kind::Link
                                                 : WalkProblem::Kind::NotDirectory,
                           where, error};
            } else {
                problem = {WalkProblem::Kind::Other, where, error};
            }
            return Descriptor();
        }
        current = std::move(next);
    }
    return current;
}

// "/a/b" gives {"/a", "b"}, "/b" gives {"/", "b"}, and "b" without a slash gives an empty
// directory part.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace qx::dsc::osdep
