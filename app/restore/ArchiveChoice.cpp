#include "app/restore/ArchiveChoice.h"

#include "app/DisplayText.h"
#include "app/Locations.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cctype>
#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

constexpr std::string_view kZip = ".zip";

bool IsRegularFile(const std::string& path, struct stat& info) {
    return osdep::RetryOnEintr([&] { return ::lstat(path.c_str(), &info); }) == 0 &&
           S_ISREG(info.st_mode);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "YYYY_MM_DD_HHMMSS.zip": the stamp as digits that sort as the times do; empty otherwise.
std::string StampOf(std::string_view name) {
    constexpr std::string_view kShape = "dddd_dd_dd_dddddd.zip";
    if (name.size() != kShape.size()) {
        return "";
    }
    std::string digits;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
        if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) {
            return "";
        }
        if (digit) {
            digits.push_back(name[i]);
        }
    }
    return digits;
}

std::optional<WString> Latest(const WString& backupRoot) {
    using Key = std::tuple<bool, std::string, std::int64_t, std::int64_t, std::string>;
    std::optional<Key> best;
    for (const WString& found : osdep::FindFiles(
             osdep::CombinePath(osdep::EscapeWildcards(backupRoot), WString(L"*.zip")))) {
        const std::string path = NativeBytes(found);
        struct stat info {};
        if (!IsRegularFile(path, info)) {
            continue;
        }
        const std::string stamp = StampOf(std::string_view(path).substr(path.rfind('/') + 1));
        Key key{!stamp.empty(), stamp, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, path};
        if (!best || *best < key) {
            best = std::move(key);
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return WideName(std::get<4>(*best));
}

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return "";
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// `path` made absolute against the current directory.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    const std::string current = CurrentDirectory();
    if (current.empty()) {
        return "";
    }
    return current == "/" ? "/" + path : current + "/" + path;
}

} // namespace

std::optional<WString> FindArchive(const std::string& argument, const WString& backupRoot) {
    if (argument.empty() || argument.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (argument == "latest") {
        return Latest(backupRoot);
    }
    struct stat info {};
    if (argument.find('/') == std::string::npos) {
        // A bare name is never looked for in the current directory: anyone may have put a file
        // of that name there.
        if (argument == "." || argument == "..") {
            return std::nullopt;
        }
        const std::string root = NativeBytes(backupRoot);
        const std::string name = EndsWith(argument, kZip) ? argument : argument + ".zip";
        if (const std::string inRoot = root + "/" + name; IsRegularFile(inRoot, info)) {
            return WideName(inRoot);
        }
        return std::nullopt;
    }
    const std::string path = Absolute(argument);
    if (!path.empty() && IsRegularFile(path, info)) {
        return WideName(path);
    }
    return std::nullopt;
}
