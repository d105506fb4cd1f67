/*
 * Turns an open archive into a RestorePlan without writing anything. It reads the archive's
 * manifest or, for an archive without one, rebuilds records from the members under "Data/" and
 * "DataDictionaries/". PlanRestore then splits the recorded services into those the scope names
 * and those it ignores, and groups each run of non-item records under the item before it. For each
 * item it checks scope, overlap with earlier items, entry order and duplicates, member sizes and
 * readability, and what stands at the original path now. Each failed check appends a line to
 * problems; what only the superuser could check goes to unchecked. CurrentRestoreScope builds the
 * scope from the reset configuration.
 */
#include "app/restore/RestorePlan.h"

#include "app/DisplayText.h"
#include "app/Locations.h"
#include "app/UnitName.h"
#include "app/reset/ConfigurationFiles.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/PathWalk.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/ZipArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

using qx::dsc::WString;
using qx::dsc::osdep::Descriptor;
using qx::dsc::osdep::OpenDirectoryNoLinks;
using qx::dsc::osdep::SplitLast;
using qx::dsc::osdep::WalkProblem;
namespace osdep = qx::dsc::osdep;
using Kind = ManifestRecord::Kind;

namespace {

// The store's server: a reset stops it whatever the configuration says.
constexpr char kStoreServer[] = "qxzrssvr.service";

// The store's two directories, as a reset backs them up.
constexpr const char* kStoreDirectories[] = {"Data", "DataDictionaries"};

// These are the kinds whose content CheckMember reads through and whose size counts towards an
// item's bytes.
bool IsFileKind(Kind kind) {
    return kind == Kind::File || kind == Kind::StoreFile;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The records an archive made before manifests would hold: its store directories as zip stored
// them (modes from the external attributes, owner root, zip's times); every other member is
// listed as unplaced.
Manifest RecordsWithoutManifest(const RestoreScope& scope, osdep::ArchiveMembers& members,
                                RestorePlan& plan) {
    // Each member carries its name, mode, modification time and size.
    std::vector<osdep::ArchiveMember> listed = members.List();
    // Parents sort before what they hold.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.name.Data(), a.name.Size()) <
               std::string_view(b.name.Data(), b.name.Size());
    });
    Manifest manifest;
    // placed marks every member claimed by a store prefix, including rejected ones; the unclaimed
    // members end up in plan.unplaced.
    std::vector<bool> placed(listed.size(), false);
    for (const char* store : kStoreDirectories) {
        const std::string prefix = std::string(store) + "/";
        ManifestRecord item;
        item.kind = Kind::Store;
        // This default stays when the archive has no member for the store directory itself, or
        // that member's mode is not a directory's.
        item.mode = osdep::kDirectoryType | 0755;
        item.member = prefix;
        // Example: store directory "/var/qx" gives "/var/qx/Data".
        item.original = scope.storeDirectory + "/" + store;
        bool found = false;
        std::vector<ManifestRecord> entries;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const std::string name(listed[i].name.Data(), listed[i].name.Size());
            if (!StartsWith(name, prefix)) {
                continue;
            }
            placed[i] = true;
            // Any member under the prefix makes the store an item, even one rejected below, so a
            // store item may end up with no entries.
            found = true;
            const std::uint32_t mode = listed[i].mode;
            // The directory's own member is not an entry; it gives the item its time, and its mode
            // only when that mode is a directory's.
            if (name == prefix) {
                if (osdep::KindOfMode(mode) == osdep::EntryKind::Directory) {
                    item.mode = mode;
                }
                item.mtimeSeconds = listed[i].mtimeSeconds;
                continue;
            }
            // A member that is not a plain relative name stays placed but is reported and not
            // recorded.
            if (!IsPlainPath(name, PathStart::Relative, TrailingSlash::Allowed)) {
                plan.problems.push_back("The member " + DisplayBytes(name) +
                                        " is not a plain name.");
                continue;
            }
            ManifestRecord entry;
            entry.member = name;
            entry.mtimeSeconds = listed[i].mtimeSeconds;
            entry.size = listed[i].size;
            std::string relative = name.substr(prefix.size());
            // The low twelve bits keep the setuid, setgid and sticky bits along with the
            // permissions.
            const std::uint32_t permissions = mode & 07777;
            // A trailing slash marks a directory member: the slash is dropped from its relative
            // path, its mode falls back to 0755 unless the attribute says directory, and its size
            // is 0.
            if (name.back() == '/') {
                relative.pop_back();
                entry.kind = Kind::StoreDirectory;
                entry.mode =
                    osdep::kDirectoryType |
                    (osdep::KindOfMode(mode) == osdep::EntryKind::Directory ? permissions : 0755);
                entry.size = 0;
            } else if (osdep::KindOfMode(mode) == osdep::EntryKind::SymbolicLink) {
                entry.kind = Kind::StoreLink;
                entry.mode = mode;
                // zip -y stores a link as its target text.
                members.Read(name, [&](std::string_view piece) { entry.target.append(piece); });
                if (entry.target.empty()) {
                    plan.problems.push_back("The link member " + DisplayBytes(name) +
                                            " has no target.");
                    continue;
                }
            } else {
                entry.kind = Kind::StoreFile;
                // Anything else is taken as a regular file, with permissions 0644 unless the
                // attribute says regular file.
                entry.mode =
                    osdep::kRegularFileType |
                    (osdep::KindOfMode(mode) == osdep::EntryKind::RegularFile ? permissions : 0644);
            }
            // Example: member "Data/a/b" under original "/var/qx/Data" gives "/var/qx/Data/a/b".
            entry.original = item.original + "/" + relative;
            entries.push_back(std::move(entry));
        }
        // The store record goes in first and its entries right after, in sorted order, which is
        // how PlanRestore groups entries under their item.
        if (found) {
            manifest.records.push_back(std::move(item));
            std::move(entries.begin(), entries.end(), std::back_inserter(manifest.records));
        }
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string name(listed[i].name.Data(), listed[i].name.Size());
        // The manifest member itself is never listed as unplaced.
        if (!placed[i] && name != kManifestMember) {
            plan.unplaced.push_back(name);
        }
    }
    return manifest;
}

// Records a failure to read the archive itself.
void AddUnreadable(RestorePlan& plan, const qx::dsc::exception::Exception& exception) {
    const std::string archive = DisplayText(plan.archive);
    // Only a PosixError carries an errno, so only it can tell a permission refusal apart.
    if (const auto* posix = dynamic_cast<const osdep::PosixError*>(&exception)) {
        // A non-root user refused with EACCES goes to unchecked rather than problems, since the
        // superuser may still read the archive.
        if (posix->osError() == EACCES && !osdep::EffectiveUserIsRoot()) {
            plan.unchecked.push_back("The archive " + archive +
                                     " can be read by the superuser only.");
        } else {
            plan.problems.push_back("The archive " + archive + " cannot be read: " + posix->what() +
                                    ".");
        }
        return;
    }
    // Any other library exception is taken to mean the bytes are not a readable zip.
    plan.problems.push_back("The archive " + archive +
                            " is damaged: it cannot be read as a zip archive.");
}

// Whether `path` may be written by a restore at all.
bool InScope(const ManifestRecord& record, const RestoreScope& scope) {
    // A store item must be exactly storeDirectory + "/Data" or "/DataDictionaries"; any other item
    // must match a configured path byte for byte, without normalisation.
    if (record.kind == Kind::Store) {
        return std::any_of(
            std::begin(kStoreDirectories), std::end(kStoreDirectories),
            [&](const char* name) { return record.original == scope.storeDirectory + "/" + name; });
    }
    return std::find(scope.configuredPaths.begin(), scope.configuredPaths.end(), record.original) !=
           scope.configuredPaths.end();
}

// Checks the way to an item and what stands at its path now.
void CheckPlace(RestoreItem& item, RestorePlan& plan) {
    const std::string& original = item.record.original;
    const auto [parentPath, name] = SplitLast(original);
    WalkProblem problem;
    // The parent is opened without following links; on failure, problem says where the walk
    // stopped and why.
    const Descriptor parent = OpenDirectoryNoLinks(parentPath, problem);
    if (!parent.IsOpen()) {
        const std::string where = DisplayBytes(problem.where);
        switch (problem.kind) {
        case WalkProblem::Kind::Link:
            plan.problems.push_back(where +
                                    " is a symbolic link: nothing is put back through it (" +
                                    DisplayBytes(original) + ").");
            return;
        case WalkProblem::Kind::NotDirectory:
            plan.problems.push_back(where + " is not a directory (on the way to " +
                                    DisplayBytes(original) + ").");
            return;
        case WalkProblem::Kind::Missing:
            plan.problems.push_back(where + " does not exist (on the way to " +
                                    DisplayBytes(original) + ").");
            return;
        // Other walk problems are reported through their errno below.
        default:
            break;
        }
        // Same split as AddUnreadable: EACCES for a non-root user is unchecked, not refused.
        if (problem.error == EACCES && !osdep::EffectiveUserIsRoot()) {
            plan.unchecked.push_back(where +
                                     " can be examined by the superuser only (on the way to " +
                                     DisplayBytes(original) + ").");
        } else {
            plan.problems.push_back(
                where + " cannot be examined: " + osdep::ErrorText(problem.error).Data() + ".");
        }
        return;
    }
    osdep::EntryStatus info;
    // The last name is looked up in the parent already opened, so the path is not walked again.
    if (const int error = osdep::StatusAt(parent.Get(), name, info); error != 0) {
        // Nothing there means nothing to replace; this is not a problem. On any other error
        // present stays false.
        if (error == ENOENT) {
            item.present = false;
        } else if (error == EACCES && !osdep::EffectiveUserIsRoot()) {
            plan.unchecked.push_back(DisplayBytes(original) +
                                     " can be examined by the superuser only.");
        } else {
            plan.problems.push_back(DisplayBytes(original) +
                                    " cannot be examined: " + osdep::ErrorText(error).Data() + ".");
        }
        return;
    }
    item.present = true;
    using osdep::EntryKind;
    // A store item needs a directory in place, and a configured item a file or link. A mismatch is
    // a problem, yet present stays true.
    const bool fits = item.record.kind == Kind::Store ? info.kind == EntryKind::Directory
                                                      : info.kind == EntryKind::RegularFile ||
                                                            info.kind == EntryKind::SymbolicLink;
    if (!fits) {
        const char* now = info.kind == EntryKind::SymbolicLink  ? "a symbolic link"
                          : info.kind == EntryKind::Directory   ? "a directory"
                          : info.kind == EntryKind::RegularFile ? "a file"
                                                                : "a special file";
        plan.problems.push_back(
            DisplayBytes(original) + " is " + now + " now, where the archive holds " +
            (item.record.kind == Kind::Store ? "a directory" : "a file or link") +
            ": it is not replaced.");
    }
}

// Checks that the member of `record` is there with its recorded size, and that a file's content
// reads back whole (its checksum included).
void CheckMember(const ManifestRecord& record, osdep::ArchiveMembers& members, RestorePlan& plan) {
    const std::string member = DisplayBytes(record.member);
    try {
        // Find gives the member's size, or nothing when it is missing.
        const std::optional<std::uint64_t> size = members.Find(record.member);
        if (!size) {
            plan.problems.push_back("The archive lacks the member " + member + " (" +
                                    DisplayBytes(record.original) + ").");
            return;
        }
        // A size mismatch is reported and the content is not read.
        if (*size != record.size) {
            plan.problems.push_back("The member " + member + " holds " + std::to_string(*size) +
                                    " bytes where the manifest records " +
                                    std::to_string(record.size) + ".");
            return;
        }
        if (IsFileKind(record.kind)) {
            // The content is read and discarded, so damage shows up as an exception from Read.
            // Links and directories are checked by size only.
            members.Read(record.member, [](std::string_view) {});
        }
    } catch (const qx::dsc::exception::Exception&) {
        plan.problems.push_back("The member " + member + " is damaged.");
    }
}

} // namespace

std::uint64_t RestorePlan::EntryCount() const noexcept {
    std::uint64_t count = 0;
    for (const RestoreItem& item : items) {
        // Each item counts itself plus its entries: an item with 3 entries adds 4.
        count += 1 + item.entries.size();
    }
    return count;
}

std::uint64_t RestorePlan::ByteCount() const noexcept {
    std::uint64_t bytes = 0;
    for (const RestoreItem& item : items) {
        bytes += item.bytes;
    }
    return bytes;
}

RestoreScope CurrentRestoreScope(std::vector<std::string>& problems) {
    RestoreScope scope;
    scope.storeDirectory = NativeBytes(StoreDirectory());
    // Trailing slashes are stripped, but a lone "/" is kept: "/var/qx//" becomes "/var/qx".
    while (scope.storeDirectory.size() > 1 && scope.storeDirectory.back() == '/') {
        scope.storeDirectory.pop_back();
    }
    try {
        for (const WString& path : GetConfiguredPaths()) {
            scope.configuredPaths.push_back(NativeBytes(path));
        }
    } catch (const std::exception& exception) {
        problems.push_back(std::string("The reset configuration files cannot be read: ") +
                           exception.what() + ".");
    }
    try {
        // As the reset takes them: invalid names never reach systemctl.
        for (const WString& service : GetConfiguredServices()) {
            if (IsValidUnitName(service)) {
                scope.configuredServices.push_back(NativeBytes(service));
            }
        }
    } catch (const std::exception& exception) {
        problems.push_back(std::string("The reset configuration files cannot be read: ") +
                           exception.what() + ".");
    }
    // The store's server is appended after the configured services whatever they hold, so a
    // restore can always stop and start it.
    scope.configuredServices.push_back(kStoreServer);
    return scope;
}

RestorePlan PlanRestore(const WString& archive, osdep::ArchiveMembers& members,
                        const RestoreScope& scope) {
    RestorePlan plan;
    plan.archive = archive;
    std::optional<Manifest> manifest;
    try {
        // An absent manifest gives nullopt, and the records are then rebuilt from the store
        // members.
        manifest = ReadArchiveManifest(members);
        if (!manifest) {
            plan.hasManifest = false;
            manifest = RecordsWithoutManifest(scope, members, plan);
        }
    } catch (const ManifestError& error) {
        plan.problems.push_back("The manifest of the archive " + DisplayText(archive) +
                                " is damaged: " + error.what() + ".");
        return plan;
    } catch (const qx::dsc::exception::Exception& exception) {
        AddUnreadable(plan, exception);
        return plan;
    }
    // The recorded services are moved out in the archive's order; plan.services keeps that order.
    for (std::string& service : manifest->services) {
        const bool configured =
            std::find(scope.configuredServices.begin(), scope.configuredServices.end(), service) !=
            scope.configuredServices.end();
        (configured ? plan.services : plan.ignoredServices).push_back(std::move(service));
    }
    // Each non-item record joins the item recorded before it; non-item records that come before
    // any item are not kept.
    for (ManifestRecord& record : manifest->records) {
        if (record.IsItem()) {
            // bytes and present start at 0 and false; checkRecord and CheckPlace fill them in.
            plan.items.push_back(RestoreItem{std::move(record), {}, 0, false});
        } else if (!plan.items.empty()) {
            plan.items.back().entries.push_back(std::move(record));
        }
    }
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
        RestoreItem& item = plan.items[i];
        const std::string& original = item.record.original;
        if (!InScope(item.record, scope)) {
            plan.problems.push_back(
                DisplayBytes(original) +
                (item.record.kind == Kind::Store
                     ? " is not one of the store's directories: nothing is put back there."
                     : " is not a path the reset configuration names: nothing is put back "
                       "there."));
        }
        // Each item is compared with every earlier one: equal paths are recorded twice, and one
        // path inside the other overlaps. "/etc/a" and "/etc/a/b" overlap; "/etc/a" and "/etc/ab"
        // do not.
        for (std::size_t j = 0; j < i; ++j) {
            const std::string& other = plan.items[j].record.original;
            if (other == original) {
                plan.problems.push_back(DisplayBytes(original) + " is recorded twice.");
            } else if (StartsWith(original, other + "/") || StartsWith(other, original + "/")) {
                plan.problems.push_back(DisplayBytes(original) + " and " + DisplayBytes(other) +
                                        " overlap.");
            }
        }
        // Each entry goes into a directory put back before it.
        std::set<std::string> directories{original};
        // seen starts with the item's own path, so an entry naming the item itself counts as
        // recorded twice.
        std::set<std::string> seen{original};
        for (const ManifestRecord& entry : item.entries) {
            const std::string parent = SplitLast(entry.original).first;
            // An entry's parent must be the item or a StoreDirectory entry recorded before it.
            if (directories.count(parent) == 0) {
                plan.problems.push_back(DisplayBytes(entry.original) +
                                        " comes before the directory that holds it.");
            }
            if (!seen.insert(entry.original).second) {
                plan.problems.push_back(DisplayBytes(entry.original) + " is recorded twice.");
            }
            if (entry.kind == Kind::StoreDirectory) {
                directories.insert(entry.original);
            }
        }
        // checkRecord checks one record: a NUL in its path or target is reported and the record
        // goes no further; otherwise its member is checked and a file's recorded size is added to
        // the item's bytes.
        const auto checkRecord = [&](const ManifestRecord& record) {
            if (record.original.find('\0') != std::string::npos ||
                record.target.find('\0') != std::string::npos) {
                plan.problems.push_back(
                    "A recorded path holds a NUL byte: " + DisplayBytes(record.original) + ".");
                return;
            }
            CheckMember(record, members, plan);
            if (IsFileKind(record.kind)) {
                item.bytes += record.size;
            }
        };
        checkRecord(item.record);
        std::for_each(item.entries.begin(), item.entries.end(), checkRecord);
        // A path cut at a NUL names another place: it is not looked at.
        if (original.find('\0') == std::string::npos) {
            CheckPlace(item, plan);
        }
    }
    return plan;
}
