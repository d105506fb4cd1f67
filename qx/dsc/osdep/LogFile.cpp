#include "qx/dsc/osdep/LogFile.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qx::dsc::osdep {

namespace {

// Owns a stream opened for appending; closing goes through CloseStream so that the data reaches
// the disk first on a real-time kernel.
class AppendStream {
public:
    explicit AppendStream(const WString& path) {
        const NString narrow(path);
        stream_ = RetryOnEintr([&] { return std::fopen(narrow.Data(), "at"); },
                               [](std::FILE* s) { return s == nullptr; });
        if (stream_ == nullptr) {
            QX_THROW(PosixError);
        }
    }
    AppendStream(const AppendStream&) = delete;
    AppendStream& operator=(const AppendStream&) = delete;
    ~AppendStream() { CloseStream(stream_); }
    std::FILE* Get() const noexcept { return stream_; }

private:
    std::FILE* stream_ = nullptr;
};

} // namespace

LogFile::LogFile(const WString& path) : path_(path) {
    AppendStream check(path_);
}

std::uint32_t LogFile::Write(const WString& text) {
    AppendStream file(path_);
    const NString narrow(text);
    std::size_t total = 0;
    while (total < narrow.Size()) {
        errno = 0;
        total += std::fwrite(narrow.Data() + total, 1, narrow.Size() - total, file.Get());
        // Only an interrupted write goes on with the rest; any other short write ends here.
        if (total < narrow.Size() && errno != EINTR) {
            break;
        }
    }
    return NumericCast<std::uint32_t>(total);
}

WString GetPublicAppDataDirectory() {
    if (const char* value = std::getenv("QXPUBAPPDATADIR"); value != nullptr) {
        WString directory(value);
        if (IsAbsolutePath(directory)) {
            return directory;
        }
    }
    return WString(L"/var/local/tarvane/");
}

} // namespace qx::dsc::osdep
