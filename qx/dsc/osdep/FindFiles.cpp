#include "qx/dsc/osdep/FindFiles.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <utility>

namespace qx::dsc::osdep {

namespace {

// Owns the result of one glob call and frees it once. Move-only.
class GlobResult {
public:
    GlobResult() noexcept = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    ~GlobResult() { ::globfree(&result_); }

    glob_t* get() noexcept { return &result_; }
    std::size_t Count() const noexcept { return result_.gl_pathc; }
    const char* At(std::size_t index) const noexcept { return result_.gl_pathv[index]; }

private:
    // A zeroed glob_t is what globfree accepts even when glob never filled it.
    glob_t result_{};
};

// "." and ".." by their last component; a trailing mark added for directories does not count.
bool IsDotEntry(const WString& match) {
    WString name = GetFileName(match);
    if (name.IsEmpty() && match.Size() > 1) {
        name = GetFileName(match.SubString(0, match.Size() - 1));
    }
    return name.CompareExact(WString(L".")) == 0 || name.CompareExact(WString(L"..")) == 0;
}

// glob takes a directory read that fails for its end: its own readdir, which keeps the error, lets
// a cut listing be told from a complete one.
thread_local int readError = 0;
// The first directory that could not be opened for a reason other than its absence.
thread_local int openError = 0;

int NoteOpenError(const char*, int error) {
    if (error != ENOENT && error != ENOTDIR && openError == 0) {
        openError = error;
    }
    return 0;
}

void* OpenDirectory(const char* path) {
    return ::opendir(path);
}

dirent* ReadDirectory(void* stream) {
    errno = 0;
    dirent* entry = ::readdir(static_cast<DIR*>(stream));
    if (entry == nullptr && errno != 0 && readError == 0) {
        readError = errno;
    }
    return entry;
}

void CloseDirectory(void* stream) {
    ::closedir(static_cast<DIR*>(stream));
}

int StatPath(const char* path, struct stat* info) {
    return ::stat(path, info);
}

int LinkStatPath(const char* path, struct stat* info) {
    return ::lstat(path, info);
}

std::vector<WString> Find(const WString& pattern, std::uint32_t options, bool ignoreUnreadable) {
    int flags = GLOB_ALTDIRFUNC;
    if ((options & IncludeHidden) != 0) {
        flags |= GLOB_PERIOD;
    }
    if ((options & DirectoriesOnly) != 0) {
        flags |= GLOB_ONLYDIR | GLOB_MARK;
    }

    const NString narrowPattern = ToNativeName(pattern);
    GlobResult found;
    found.get()->gl_opendir = OpenDirectory;
    found.get()->gl_readdir = ReadDirectory;
    found.get()->gl_closedir = CloseDirectory;
    found.get()->gl_stat = StatPath;
    found.get()->gl_lstat = LinkStatPath;
    readError = 0;
    openError = 0;
    const int status = ::glob(narrowPattern.Data(), flags, NoteOpenError, found.get());
    // A directory that was opened but not read to its end is no listing, unreadable or not; a
    // missing directory just matches nothing.
    if (readError != 0 || (!ignoreUnreadable && openError != 0)) {
        errno = readError != 0 ? readError : openError;
        QX_THROW(PosixError, "readdir", narrowPattern);
    }
    std::vector<WString> list;
    if (status == GLOB_NOMATCH) {
        return list;
    }
    if (status != 0) {
        QX_THROW(PosixError, "glob", narrowPattern);
    }

    for (std::size_t i = 0; i < found.Count(); ++i) {
        WString match = FromNativeName(found.At(i));
        if (IsDotEntry(match)) {
            continue;
        }
        if ((options & ResolveLinks) != 0 && IsSymbolicLink(match)) {
            match = ReadSymbolicLink(match);
        }
        if ((options & DirectoriesOnly) != 0) {
            // glob's own test may count any entry of an unknown type; confirm it.
            if (!IsDirectory(match)) {
                continue;
            }
            EnsureTrailingSlash(match);
        }
        list.push_back(std::move(match));
    }

    if ((options & AddDotEntries) != 0 && found.Count() > 0) {
        WString first = FromNativeName(found.At(0));
        if ((options & DirectoriesOnly) != 0 && first.Size() > 1 &&
            *first.At(first.Size() - 1) == L'/') {
            // Without glob's trailing mark, so that the parent is the directory holding the match.
            first = first.SubString(0, first.Size() - 1);
        }
        const WString parent = GetParentPath(first);
        list.push_back(CombinePath(parent, WString(L".")));
        list.push_back(CombinePath(parent, WString(L"..")));
    }
    return list;
}

} // namespace

std::vector<WString> FindFiles(const WString& pattern) {
    return Find(pattern, 0, true);
}

std::vector<WString> FindFiles(const WString& pattern, std::uint32_t options) {
    return Find(pattern, options, false);
}

WString EscapeWildcards(const WString& text) {
    WString escaped;
    for (std::uint32_t i = 0; i < text.Size(); ++i) {
        const wchar_t c = *text.At(i);
        if (c == L'\\' || c == L'*' || c == L'?' || c == L'[') {
            escaped.Append(1, L'\\');
        }
        escaped.Append(1, c);
    }
    return escaped;
}

} // namespace qx::dsc::osdep
