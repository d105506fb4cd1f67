#include "app/commands/List.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/Locations.h"
#include "app/Manifest.h"
#include "app/Progress.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RegularFile.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::ErrorText;
namespace osdep = qx::dsc::osdep;

namespace {

// The run's time an archive's name "YYYY_MM_DD_HHMMSS.zip" gives, as "YYYY-MM-DD HH:MM:SS";
// nothing for another name.
std::optional<std::string> TimeOfArchiveName(std::string_view name) {
    constexpr std::string_view kPattern = "dddd_dd_dd_dddddd.zip";
    if (name.size() != kPattern.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : name[i] != kPattern[i]) {
            return std::nullopt;
        }
    }
    return std::string(name.substr(0, 4)) + "-" + std::string(name.substr(5, 2)) + "-" +
           std::string(name.substr(8, 2)) + " " + std::string(name.substr(11, 2)) + ":" +
           std::string(name.substr(13, 2)) + ":" + std::string(name.substr(15, 2));
}

struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
};

// The "*.zip" regular files of the backup root, newest first: names that carry a run's time by
// that time, any other name after them by its bytes.
struct ArchiveListing {
    enum class Outcome { Listed, NoDirectory, Unreadable };
    Outcome outcome = Outcome::Listed;
    std::vector<ArchiveEntry> archives;
    std::string problem;
};

ArchiveListing ListBackupRoot(const NString& root) {
    ArchiveListing listing;
    const int descriptor = osdep::RetryOnEintr(
        [&] { return ::open(root.Data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (descriptor == -1) {
        if (errno == ENOENT) {
            listing.outcome = ArchiveListing::Outcome::NoDirectory;
        } else {
            listing.outcome = ArchiveListing::Outcome::Unreadable;
            const NString problem = ErrorText(errno);
            listing.problem = problem.Data();
        }
        return listing;
    }
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        const NString problem = ErrorText(errno);
        (void)::close(descriptor);
        listing.outcome = ArchiveListing::Outcome::Unreadable;
        listing.problem = problem.Data();
        return listing;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                listing.outcome = ArchiveListing::Outcome::Unreadable;
                listing.problem = ErrorText(errno).Data();
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name.size() <= 4 || !name.ends_with(".zip")) {
            continue;
        }
        struct stat info {};
        if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            listing.archives.push_back(
                {std::string(name), static_cast<std::uint64_t>(info.st_size)});
        }
    }
    (void)::closedir(directory);
    std::sort(listing.archives.begin(), listing.archives.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) {
                  const bool aTimed = TimeOfArchiveName(a.name).has_value();
                  const bool bTimed = TimeOfArchiveName(b.name).has_value();
                  if (aTimed != bTimed) {
                      return aTimed;
                  }
                  return aTimed ? a.name > b.name : a.name < b.name;
              });
    return listing;
}

NString Join(const NString& directory, std::string_view name) {
    NString path = directory;
    path.Append("/");
    path.Append(name.data(), static_cast<std::uint32_t>(name.size()));
    return path;
}

// What the manifest of the archive at `path` says: "3 items", "no manifest", or why it cannot be
// read.
std::string ManifestSummary(const NString& path) {
    try {
        const std::optional<Manifest> manifest =
            ReadArchiveManifest(WideName(std::string_view(path.Data(), path.Size())));
        if (!manifest) {
            return "no manifest";
        }
        const std::size_t items = manifest->ItemCount();
        return std::to_string(items) + (items == 1 ? " item" : " items");
    } catch (const ManifestError& error) {
        return std::string("unreadable: damaged manifest (") + error.what() + ")";
    } catch (const osdep::OSException& error) {
        return std::string("unreadable: ") + error.what();
    } catch (const qx::dsc::exception::FileReadFailed&) {
        return "unreadable: damaged archive";
    } catch (const std::exception& error) {
        return std::string("unreadable: ") + error.what();
    }
}

// The archives of the backup root, one line each; false when the root cannot be read.
bool PrintArchives(const NString& root) {
    const ArchiveListing listing = ListBackupRoot(root);
    if (listing.outcome == ArchiveListing::Outcome::Unreadable) {
        PrintRed("The backup root " + Shown(root) + " cannot be read: " + listing.problem + ".");
        return false;
    }
    if (listing.archives.empty()) {
        Print("No archives in " + Shown(root) + ".\n");
        return true;
    }
    Print("Archives in " + Shown(root) + ", newest first:\n");
    for (const ArchiveEntry& archive : listing.archives) {
        const std::optional<std::string> time = TimeOfArchiveName(archive.name);
        Print("   " + Shown(archive.name) + "  " + time.value_or("time unknown") + "  " +
              std::to_string(archive.size) + " bytes (" + HumanSize(archive.size) + ")  " +
              ManifestSummary(Join(root, archive.name)) + "\n");
    }
    return true;
}

} // namespace

bool PrintArchiveList() {
    return PrintArchives(osdep::ToNativeName(BackupRootDirectory()));
}

std::int32_t ListArchives() {
    return PrintArchiveList() ? kExitSuccess : kExitStepFailed;
}
