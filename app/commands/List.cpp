#include "app/commands/List.h"

#include "app/Archives.h"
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

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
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

// The archives of the backup root, newest first, or why there are none to show.
struct ArchiveListing {
    enum class Outcome { Listed, NoDirectory, Unreadable };
    Outcome outcome = Outcome::Listed;
    std::vector<Archive> archives;
    std::string problem;
};

ArchiveListing ListBackupRoot(const NString& root) {
    ArchiveListing listing;
    try {
        listing.archives = ArchivesOf(root);
    } catch (const osdep::OSException& error) {
        if (error.osError() == ENOENT) {
            listing.outcome = ArchiveListing::Outcome::NoDirectory;
        } else {
            listing.outcome = ArchiveListing::Outcome::Unreadable;
            listing.problem = osdep::ErrorText(error.osError()).Data();
        }
    }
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
        return Counted(items, "item", "items");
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
    for (const Archive& archive : listing.archives) {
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
