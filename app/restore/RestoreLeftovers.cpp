/*
 * Finds names starting with kRestoreStagePrefix in the store directory and in the parent of each
 * configured path, and classifies each one without following links. For a directory it also counts
 * the entries and regular-file bytes below it by walking the tree with ListTree.
 * FindRestoreLeftovers builds the list from a RestoreScope. PrintRestoreLeftovers and
 * RestoreLeftoversJson both take their scope from CurrentRestoreScope, discard the scope's read
 * problems, and show the same list, as prose with removal commands or as a JSON array. Nothing
 * here removes anything.
 */
#include "app/restore/RestoreLeftovers.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/Locations.h"
#include "app/restore/ItemRestore.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/PathWalk.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

using qx::dsc::osdep::SplitLast;

namespace osdep = qx::dsc::osdep;
using qx::dsc::WString;

namespace {

using Kind = RestoreLeftover::Kind;

// Counts what the leftover directory holds, walking by descriptors (links never followed).
void Count(RestoreLeftover& leftover) {
    // ListTree collects the entries it could not examine here instead of throwing; the text below
    // gives their count but details only the first.
    std::vector<osdep::TreeProblem> problems;
    try {
        osdep::ListTree(
            WideName(leftover.path),
            [&](const osdep::TreeEntry& entry) {
                ++leftover.entries;
                if (entry.kind == osdep::TreeEntry::Kind::RegularFile) {
                    leftover.bytes += entry.size;
                }
            },
            osdep::ListDetail::Kinds, &problems);
    } catch (const qx::dsc::exception::Exception& exception) {
        // Entries and bytes counted before the exception stay in the leftover, so the counts may
        // be partial; problem says why.
        leftover.problem = exception.what();
        return;
    }
    // Example: three problems give "3 entries could not be examined (<first path>: <its reason>)".
    if (!problems.empty()) {
        leftover.problem = std::to_string(problems.size()) +
                           (problems.size() == 1 ? " entry" : " entries") +
                           " could not be examined (" + DisplayText(problems[0].path) + ": " +
                           problems[0].reason.Data() + ")";
    }
}

const char* KindText(Kind kind) {
    switch (kind) {
    case Kind::Directory:
        return "a directory";
    case Kind::File:
        return "a file";
    case Kind::Link:
        return "a symbolic link";
    // Kind::Other and any other value read as a special file.
    default:
        return "a special file";
    }
}

// A path as the shell takes it back in single quotes.
std::string Quoted(const std::string& text) {
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so a'b comes out
    // as 'a'\''b'.
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

std::vector<RestoreLeftover> FindRestoreLeftovers(const RestoreScope& scope) {
    // A set, so a directory named by several configured paths is searched once, and the
    // directories are taken in byte order.
    std::set<std::string> directories;
    if (!scope.storeDirectory.empty()) {
        directories.insert(scope.storeDirectory);
    }
    for (const std::string& path : scope.configuredPaths) {
        // Only paths that IsPlainPath accepts from the root, without a trailing slash, give a
        // parent directory; other paths are passed over.
        if (IsPlainPath(path, PathStart::Root, TrailingSlash::Refused)) {
            directories.insert(SplitLast(path).first);
        }
    }
    std::vector<RestoreLeftover> leftovers;
    for (const std::string& directory : directories) {
        std::vector<WString> found;
        try {
            // The directory's own wildcard characters are escaped, so only the trailing "*" after
            // the prefix acts as a pattern.
            const WString pattern =
                osdep::CombinePath(osdep::EscapeWildcards(WideName(directory)),
                                   WideName(std::string_view(kRestoreStagePrefix)) + WString(L"*"));
            found = osdep::FindFiles(pattern, osdep::IncludeHidden);
        } catch (const qx::dsc::exception::Exception&) {
            continue;
        }
        for (const WString& path : found) {
            RestoreLeftover leftover;
            leftover.path = NativeBytes(path);
            osdep::EntryStatus info;
            // The status is taken without following links, so a staged link is reported as a link,
            // not as its target.
            if (const int error = osdep::StatusOf(leftover.path, osdep::LinkRule::NoFollow, info);
                error != 0) {
                // A name that vanished between the search and the status check is dropped.
                if (error == ENOENT) {
                    continue;
                }
                // Any other error keeps the entry with its default kind Other, zero counts and the
                // error text.
                leftover.problem = osdep::ErrorText(error).Data();
            } else if (info.kind == osdep::EntryKind::Directory) {
                leftover.kind = Kind::Directory;
                Count(leftover);
            } else {
                leftover.kind = info.kind == osdep::EntryKind::RegularFile    ? Kind::File
                                : info.kind == osdep::EntryKind::SymbolicLink ? Kind::Link
                                                                              : Kind::Other;
                // Only a regular file has a byte count; links and special files show 0.
                leftover.bytes = info.kind == osdep::EntryKind::RegularFile ? info.size : 0;
            }
            leftovers.push_back(std::move(leftover));
        }
    }
    return leftovers;
}

void PrintRestoreLeftovers() {
    // Problems reading the configuration are discarded; the scope holds whatever could be read.
    std::vector<std::string> ignored;
    const std::vector<RestoreLeftover> leftovers =
        FindRestoreLeftovers(CurrentRestoreScope(ignored));
    if (leftovers.empty()) {
        return;
    }
    std::string text = "\nLeft behind by a restore that did not finish (never removed "
                       "automatically; it may hold the only copy of that data):\n";
    for (const RestoreLeftover& leftover : leftovers) {
        text += "   " + DisplayBytes(leftover.path) + ": " + KindText(leftover.kind);
        // Directories show entries and bytes, files show bytes only, and links and special files
        // show their kind alone.
        if (leftover.kind == Kind::Directory) {
            text += " holding " + Counted(leftover.entries, "entry", "entries") + ", " +
                    Counted(leftover.bytes, "byte", "bytes");
        } else if (leftover.kind == Kind::File) {
            text += " of " + Counted(leftover.bytes, "byte", "bytes");
        }
        if (!leftover.problem.empty()) {
            text += " (" + leftover.problem + ")";
        }
        text += "\n";
    }
    text += "   Look at what it holds; once it is not needed, remove it by hand:\n";
    for (const RestoreLeftover& leftover : leftovers) {
        // Each leftover gets its own removal command, with its path quoted so the shell takes it
        // back unchanged.
        text += "      sudo rm -rf -- " + Quoted(DisplayBytes(leftover.path)) + "\n";
    }
    Print(text.c_str());
}

Json RestoreLeftoversJson() {
    std::vector<std::string> ignored;
    Json array = Json::array();
    for (const RestoreLeftover& leftover : FindRestoreLeftovers(CurrentRestoreScope(ignored))) {
        Json entry = PathObject(leftover.path);
        const bool directory = leftover.kind == Kind::Directory;
        switch (leftover.kind) {
        case Kind::Directory:
            entry["kind"] = "directory";
            break;
        case Kind::File:
            entry["kind"] = "file";
            break;
        case Kind::Link:
            entry["kind"] = "link";
            break;
        default:
            entry["kind"] = "other";
            break;
        }
        // The nulls follow the prose: entries only for a directory, bytes for a directory or a
        // file.
        entry["entries"] = directory ? Json(leftover.entries) : Json(nullptr);
        entry["bytes"] =
            directory || leftover.kind == Kind::File ? Json(leftover.bytes) : Json(nullptr);
        entry["problem"] = TextOrNull(leftover.problem);
        array.push_back(std::move(entry));
    }
    return array;
}
