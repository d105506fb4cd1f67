#include "qx/dsc/osdep/path.h"

#include "qx/dsc/AccessDenied.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qx::dsc::osdep {

namespace {

using exception::AccessDenied;

// A message, not a name for the kernel: it keeps the locale's encoding.
NString AccessDeniedText(const WString& path) {
    return NString("Access denied: ") + NString(path);
}

int Stat(const NString& path, struct stat& info) {
    return RetryOnEintr([&] { return ::stat(path.Data(), &info); });
}

int LinkStat(const NString& path, struct stat& info) {
    return RetryOnEintr([&] { return ::lstat(path.Data(), &info); });
}

template <typename String> String Combine(const String& base, const String& name) {
    if ((!name.IsEmpty() && *name.Data() == '/') || base.IsEmpty()) {
        return name;
    }
    String combined(base);
    if (*base.At(base.Size() - 1) != '/') {
        combined.Append(1, '/');
    }
    combined.Append(name);
    return combined;
}

std::uint32_t LastSlash(const WString& path) noexcept {
    for (std::uint32_t i = path.Size(); i > 0; --i) {
        if (*path.At(i - 1) == L'/') {
            return i - 1;
        }
    }
    return WString::npos;
}

// Creates one directory of CreateDirectories unless it is there already.
void CreateDirectory(const WString& prefix, bool exactMode, mode_t mode) {
    if (IsDirectory(prefix)) {
        return;
    }
    const NString narrow = ToNativeName(prefix);
    if (RetryOnEintr([&] { return ::mkdir(narrow.Data(), exactMode ? mode : 0700); }) == -1) {
        if (errno == EEXIST) {
            QX_THROW(exception::ObjectAlreadyExists);
        }
        QX_THROW(AccessDenied, AccessDeniedText(prefix));
    }
    if (exactMode && RetryOnEintr([&] { return ::chmod(narrow.Data(), mode); }) == -1) {
        // A directory that cannot get its mode must not stay behind with a wider one.
        (void)RetryOnEintr([&] { return ::rmdir(narrow.Data()); });
        QX_THROW(AccessDenied, AccessDeniedText(prefix));
    }
}

void CreateAll(const WString& path, bool exactMode, mode_t mode) {
    if (!IsAbsolutePath(path)) {
        QX_THROW(exception::InvalidArgument);
    }
    // What follows the last "/" is a file name, not a directory to create.
    const WString cut = path.SubString(0, LastSlash(path) + 1);
    for (std::uint32_t i = 1; i < cut.Size(); ++i) {
        if (*cut.At(i) == L'/') {
            CreateDirectory(cut.SubString(0, i), exactMode, mode);
        }
    }
    CreateDirectory(cut, exactMode, mode);
}

} // namespace

bool IsAbsolutePath(const WString& path) noexcept {
    return !path.IsEmpty() && *path.Data() == L'/';
}

void EnsureTrailingSlash(WString& path) {
    if (path.IsEmpty()) {
        QX_THROW(exception::InvalidArgument);
    }
    if (*path.At(path.Size() - 1) != L'/') {
        path.Append(1, L'/');
    }
}

WString CombinePath(const WString& base, const WString& name) {
    return Combine(base, name);
}

NString CombinePath(const NString& base, const NString& name) {
    return Combine(base, name);
}

WString GetFileName(const WString& path) {
    const std::uint32_t slash = LastSlash(path);
    return slash == WString::npos ? path : path.SubString(slash + 1);
}

WString GetParentPath(const WString& path) {
    const std::uint32_t size = path.Size();
    std::uint32_t leading = 0;
    while (leading < size && *path.At(leading) == L'/') {
        ++leading;
    }
    if (leading == size) {
        return path;
    }
    std::uint32_t end = size;
    while (end > leading && *path.At(end - 1) != L'/') {
        --end;
    }
    if (end == leading) {
        return path.SubString(0, leading);
    }
    // end - 1 is the slash before the last component; drop the whole run it belongs to.
    end -= 1;
    while (end > leading && *path.At(end - 1) == L'/') {
        --end;
    }
    return path.SubString(0, end);
}

bool IsDirectory(const WString& path) {
    if (!IsAbsolutePath(path)) {
        return false;
    }
    struct stat info {};
    return Stat(ToNativeName(path), info) == 0 && S_ISDIR(info.st_mode);
}

bool IsSymbolicLink(const WString& path) {
    if (!IsAbsolutePath(path)) {
        return false;
    }
    struct stat info {};
    return LinkStat(ToNativeName(path), info) == 0 && S_ISLNK(info.st_mode);
}

bool IsRegularFile(const WString& path) {
    if (!IsAbsolutePath(path)) {
        QX_THROW(exception::InvalidArgument);
    }
    struct stat info {};
    const NString native = ToNativeName(path);
    if (Stat(native, info) == -1) {
        if (errno == ENOENT) {
            return false;
        }
        QX_THROW(PosixError, "stat", native);
    }
    return S_ISREG(info.st_mode);
}

WString ReadSymbolicLink(const WString& path) {
    if (!IsAbsolutePath(path) || !IsSymbolicLink(path)) {
        QX_THROW(exception::InvalidArgument);
    }
    const NString narrow = ToNativeName(path);
    struct stat info {};
    if (LinkStat(narrow, info) == -1) {
        QX_THROW(PosixError, "lstat", narrow);
    }
    // The size lstat reports is only a hint: some file systems report 0, and the link may be
    // replaced meanwhile. The buffer grows until the target fits with room to spare.
    std::vector<char> buffer(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256);
    for (;;) {
        const ssize_t length =
            RetryOnEintr([&] { return ::readlink(narrow.Data(), buffer.data(), buffer.size()); });
        if (length == -1) {
            QX_THROW(PosixError, "readlink", narrow);
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return FromNativeName(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

void CreateDirectories(const WString& path) {
    CreateAll(path, false, 0);
}

void CreateDirectories(const WString& path, std::uint32_t mode) {
    CreateAll(path, true, static_cast<mode_t>(mode));
}

void DeleteFile(const WString& path, bool ignoreErrors) {
    if (!IsAbsolutePath(path) && !ignoreErrors) {
        QX_THROW(exception::InvalidArgument);
    }
    const NString narrow = ToNativeName(path);
    if (RetryOnEintr([&] { return ::unlink(narrow.Data()); }) == -1 && !ignoreErrors) {
        QX_THROW(PosixError, "unlink", narrow);
    }
}

void RemoveDirectory(const WString& path) {
    if (!IsAbsolutePath(path) || !IsDirectory(path)) {
        QX_THROW(exception::NonexistentException);
    }
    if (IsSymbolicLink(path)) {
        DeleteFile(path, false);
        return;
    }
    const NString narrow = ToNativeName(path);
    if (RetryOnEintr([&] { return ::rmdir(narrow.Data()); }) == -1) {
        QX_THROW(AccessDenied, AccessDeniedText(path));
    }
}

void CopyFile(const WString& source, const WString& destination, bool overwrite) {
    if (!IsAbsolutePath(source) || !IsAbsolutePath(destination)) {
        QX_THROW(exception::InvalidArgument);
    }
    if (IsRegularFile(destination) && !overwrite) {
        QX_THROW(exception::FileAlreadyExists);
    }
    if (source.CompareExact(destination) == 0) {
        return;
    }
    BinaryFile input(source, BinaryFile::OpenRead, false);

    // The same file under another name (a link, a doubled slash): truncating the destination
    // would destroy the source, and copying a file onto itself changes nothing anyway.
    struct stat sourceInfo {};
    struct stat destinationInfo {};
    if (::fstat(input.Descriptor(), &sourceInfo) == -1) {
        QX_THROW(PosixError, "fstat", NString());
    }
    if (Stat(ToNativeName(destination), destinationInfo) == 0 &&
        sourceInfo.st_dev == destinationInfo.st_dev &&
        sourceInfo.st_ino == destinationInfo.st_ino) {
        return;
    }

    const std::uint32_t options = BinaryFile::OpenReadWrite | BinaryFile::OpenCreate |
                                  (overwrite ? BinaryFile::OpenTruncate : 0);
    // Declared after the source so that it is closed first, also when an exception leaves.
    BinaryFile output(destination, options, false);
    char buffer[4096];
    for (;;) {
        const std::int64_t read = input.Read(buffer, sizeof buffer);
        if (read == -1) {
            QX_THROW(exception::FileReadFailed);
        }
        if (read == 0) {
            break;
        }
        if (output.Write(buffer, static_cast<std::size_t>(read)) != read) {
            QX_THROW(exception::FileWriteFailed);
        }
    }
    // A close that fails (a failed sync on a real-time kernel) means the copy is not durable.
    if (output.Close() != 0) {
        QX_THROW(exception::FileWriteFailed);
    }
}

AbsTime GetModificationTime(const WString& path) {
    struct stat info {};
    if (Stat(ToNativeName(path), info) == -1) {
        return MinAbsTime;
    }
    // Saturated, so that a far-future file still sorts last; the fraction of MaxAbsTime is dropped.
    return AbsTime{0, AbsTimeFromUnix(static_cast<std::int64_t>(info.st_mtim.tv_sec), 0).seconds};
}

bool PathExists(const WString& path) {
    if (!IsAbsolutePath(path)) {
        QX_THROW(exception::InvalidArgument);
    }
    const NString native = NativeEntryPath(path);
    struct stat info {};
    return RetryOnEintr([&] { return ::lstat(native.Data(), &info); }) == 0 || errno != ENOENT;
}

NString NativeEntryPath(const WString& path) {
    const NString native = ToNativeName(path);
    std::uint32_t size = native.Size();
    while (size > 1 && *native.At(size - 1) == '/') {
        --size;
    }
    return native.SubString(0, size);
}

} // namespace qx::dsc::osdep
