/*
 * Lists the archives in the backup root for "--list", as prose or as JSON. ListBackupRoot gathers
 * everything once: it asks ArchivesOf for the archives and, for each one, builds its full path, a
 * time taken from its name and what its manifest says. It also keeps a missing root apart from one
 * that cannot be read. PrintArchives and ArchivesJson render that same listing, and ListArchives
 * turns an unreadable root into kExitStepFailed.
 */
#include "app/commands/List.h"

#include "app/Archives.h"
#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/JsonOutput.h"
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
    // The name must match this pattern exactly: 21 characters, with a digit at each 'd' and the
    // literal character elsewhere. Digits are checked only for being digits, so out-of-range
    // values such as a month of 13 still pass.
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
    // Regroups characters 0–3, 5–6, 8–9, 11–12, 13–14 and 15–16 with '-', ' ' and ':'; the
    // separators and ".zip" of the name are dropped.
    return std::string(name.substr(0, 4)) + "-" + std::string(name.substr(5, 2)) + "-" +
           std::string(name.substr(8, 2)) + " " + std::string(name.substr(11, 2)) + ":" +
           std::string(name.substr(13, 2)) + ":" + std::string(name.substr(15, 2));
}

// What the manifest of one archive says: how many items, or that it has none, or why it cannot
// be read.
struct ManifestInfo {
    // Empty both when the archive has no manifest and when it cannot be read; `problem` tells the
    // two apart.
    std::optional<std::size_t> items;
    /// Why the archive or its manifest cannot be read; empty when it can.
    std::string problem;
};

// One archive of the backup root as --list shows it.
struct ListedArchive {
    Archive archive;
    NString path;
    // Empty when the name does not follow the timestamp pattern.
    std::optional<std::string> time;
    ManifestInfo manifest;
};

// The archives of the backup root, newest first, or why there are none to show.
struct ArchiveListing {
    // NoDirectory is a root that does not exist (ENOENT), and it is shown as having no archives
    // rather than as an error. Unreadable is any other OS error from listing the root.
    enum class Outcome { Listed, NoDirectory, Unreadable };
    NString root;
    Outcome outcome = Outcome::Listed;
    std::vector<ListedArchive> archives;
    std::string problem;
};

// Always inserts a "/" between `directory` and `name`.
NString Join(const NString& directory, std::string_view name) {
    NString path = directory;
    path.Append("/");
    path.Append(name.data(), static_cast<std::uint32_t>(name.size()));
    return path;
}

// What the manifest of the archive at `path` says.
ManifestInfo ReadManifestInfo(const NString& path) {
    ManifestInfo info;
    try {
        const std::optional<Manifest> manifest =
            ReadArchiveManifest(WideName(std::string_view(path.Data(), path.Size())));
        if (manifest) {
            info.items = manifest->ItemCount();
        }
    } catch (const ManifestError& error) {
        info.problem = std::string("damaged manifest (") + error.what() + ")";
    } catch (const osdep::OSException& error) {
        info.problem = error.what();
    } catch (const qx::dsc::exception::FileReadFailed&) {
        info.problem = "damaged archive";
    } catch (const std::exception& error) {
        info.problem = error.what();
    }
    return info;
}

// "3 items", "no manifest", or why it cannot be read.
std::string ManifestSummary(const ManifestInfo& info) {
    // A problem wins over a count, so an unreadable archive never shows an item count.
    if (!info.problem.empty()) {
        return "unreadable: " + info.problem;
    }
    if (!info.items) {
        return "no manifest";
    }
    return Counted(*info.items, "item", "items");
}

ArchiveListing ListBackupRoot(const NString& root) {
    ArchiveListing listing;
    listing.root = root;
    std::vector<Archive> archives;
    try {
        // Only OS errors are turned into an outcome; any other exception leaves this function. On
        // error `archives` stays empty, so the loop below adds nothing.
        archives = ArchivesOf(root);
    } catch (const osdep::OSException& error) {
        if (error.osError() == ENOENT) {
            listing.outcome = ArchiveListing::Outcome::NoDirectory;
        } else {
            listing.outcome = ArchiveListing::Outcome::Unreadable;
            // NoDirectory keeps `problem` empty; only Unreadable carries the OS error text.
            listing.problem = osdep::ErrorText(error.osError()).Data();
        }
    }
    for (Archive& archive : archives) {
        ListedArchive listed;
        // The path and time are taken from `archive.name` before the archive is moved into
        // `listed`.
        listed.path = Join(root, archive.name);
        listed.time = TimeOfArchiveName(archive.name);
        listed.manifest = ReadManifestInfo(listed.path);
        listed.archive = std::move(archive);
        listing.archives.push_back(std::move(listed));
    }
    return listing;
}

// The archives of the backup root, one line each; false when the root cannot be read.
bool PrintArchives(const ArchiveListing& listing) {
    const NString& root = listing.root;
    if (listing.outcome == ArchiveListing::Outcome::Unreadable) {
        PrintRed("The backup root " + Shown(root) + " cannot be read: " + listing.problem + ".");
        return false;
    }
    // This also covers NoDirectory, which prints the same "No archives" line and still returns
    // true.
    if (listing.archives.empty()) {
        Print("No archives in " + Shown(root) + ".\n");
        return true;
    }
    Print("Archives in " + Shown(root) + ", newest first:\n");
    for (const ListedArchive& listed : listing.archives) {
        const Archive& archive = listed.archive;
        Print("   " + Shown(archive.name) + "  " + listed.time.value_or("time unknown") + "  " +
              std::to_string(archive.size) + " bytes (" + HumanSize(archive.size) + ")  " +
              ManifestSummary(listed.manifest) + "\n");
    }
    return true;
}

Json ArchivesJson(const ArchiveListing& listing) {
    Json archives = Json::array();
    for (const ListedArchive& listed : listing.archives) {
        Json entry = Json::object();
        PutName(entry, "name", listed.archive.name);
        PutName(entry, "path", listed.path);
        // Unknown times and missing item counts become JSON null rather than being left out.
        entry["time"] = listed.time ? Json(*listed.time) : Json(nullptr);
        entry["size"] = listed.archive.size;
        entry["items"] = listed.manifest.items ? Json(*listed.manifest.items) : Json(nullptr);
        // An archive with no manifest is still readable; only a problem makes this false.
        entry["readable"] = listed.manifest.problem.empty();
        entry["problem"] = TextOrNull(listed.manifest.problem);
        archives.push_back(std::move(entry));
    }
    return archives;
}

} // namespace

bool PrintArchiveList() {
    return PrintArchives(ListBackupRoot(osdep::ToNativeName(BackupRootDirectory())));
}

bool PutArchiveList(Json& document) {
    const ArchiveListing listing = ListBackupRoot(osdep::ToNativeName(BackupRootDirectory()));
    const bool readable = listing.outcome != ArchiveListing::Outcome::Unreadable;
    Json root = Json::object();
    PutName(root, "path", listing.root);
    // The root "exists" unless listing it failed with ENOENT; an unreadable root still counts as
    // existing.
    root["exists"] = listing.outcome != ArchiveListing::Outcome::NoDirectory;
    root["readable"] = readable;
    root["problem"] = TextOrNull(listing.problem);
    document["backup_root"] = std::move(root);
    document["archives"] = ArchivesJson(listing);
    return readable;
}

// Text output prints straight away. JSON output builds the whole document first, prints it once,
// and both take their status from whether the root could be read.
std::int32_t ListArchives(OutputFormat format) {
    if (format == OutputFormat::Text) {
        return PrintArchiveList() ? kExitSuccess : kExitStepFailed;
    }
    Json document = NewDocument("list");
    const bool readable = PutArchiveList(document);
    PrintJson(document);
    return readable ? kExitSuccess : kExitStepFailed;
}
