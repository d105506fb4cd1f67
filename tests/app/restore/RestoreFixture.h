#pragma once

// A temporary directory standing for the system in the restore tests: originals under live/, a
// reset's run directory under run/, archives beside them.

#include "app/Manifest.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/FileName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace restore_test {

namespace fs = std::filesystem;

inline qx::dsc::WString Wide(const std::string& bytes) {
    return qx::dsc::osdep::FromNativeName(bytes.data(), bytes.size());
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteBytes(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Sets owner, mode and modification time (with nanoseconds) of `path`, a link's own for a link.
inline void SetMetadata(const std::string& path, mode_t mode, uid_t uid, gid_t gid,
                        std::int64_t seconds, long nanoseconds) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    if (!S_ISLNK(info.st_mode)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry at and below `root`, one a line: relative name, type and permission bits, owner,
// group, modification time in nanoseconds, and the content's size and hash or the link target.
inline std::string Snapshot(const std::string& root) {
    std::vector<std::string> lines;
    const auto describe = [&](const fs::path& path, const std::string& name) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            lines.push_back(name + " <missing>");
            return;
        }
        std::ostringstream line;
        line << name << " " << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":"
             << info.st_gid << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
        if (S_ISLNK(info.st_mode)) {
            line << " -> " << fs::read_symlink(path).string();
        } else if (S_ISREG(info.st_mode)) {
            // Size and a hash: a failed comparison stays readable.
            const std::string content = ReadBytes(path);
            std::uint64_t hash = 1469598103934665603ull;
            for (const char c : content) {
                hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            }
            line << " " << content.size() << " bytes #" << std::hex << hash;
        }
        lines.push_back(line.str());
    };
    describe(root, ".");
    struct stat info {};
    if (::lstat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            describe(entry.path(), entry.path().lexically_relative(root).string());
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// One item of a hand-made archive: the original and the member it is stored as.
struct ArchivedItem {
    ManifestRecord::Kind kind;
    std::string original;
    std::string member; // without the trailing "/" of a directory
};

// The records the manifest of a reset would hold for `items`, read from the copies in `run`.
inline std::vector<ManifestRecord> RecordsOf(const std::string& run,
                                             const std::vector<ArchivedItem>& items) {
    std::vector<ManifestRecord> records;
    const auto record = [&](ManifestRecord::Kind kind, const std::string& copy,
                            const std::string& member, const std::string& original) {
        struct stat info {};
        EXPECT_EQ(::lstat(copy.c_str(), &info), 0) << copy;
        ManifestRecord r;
        r.kind = kind;
        r.mode = info.st_mode;
        r.uid = info.st_uid;
        r.gid = info.st_gid;
        r.mtimeSeconds = info.st_mtim.tv_sec;
        r.mtimeNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
        r.size = S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
        r.member = member + (S_ISDIR(info.st_mode) ? "/" : "");
        r.original = original;
        if (S_ISLNK(info.st_mode)) {
            r.target = fs::read_symlink(copy).string();
        }
        records.push_back(r);
    };
    for (const ArchivedItem& item : items) {
        const std::string copy = run + "/" + item.member;
        record(item.kind, copy, item.member, item.original);
        if (item.kind != ManifestRecord::Kind::Store) {
            continue;
        }
        // Parents before what they hold, as a walk lists them.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(copy)) {
            entries.push_back(entry.path());
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            const std::string relative = entry.lexically_relative(copy).string();
            const auto status = fs::symlink_status(entry);
            const ManifestRecord::Kind kind =
                fs::is_symlink(status)     ? ManifestRecord::Kind::StoreLink
                : fs::is_directory(status) ? ManifestRecord::Kind::StoreDirectory
                                           : ManifestRecord::Kind::StoreFile;
            record(kind, entry.string(), item.member + "/" + relative,
                   item.original + "/" + relative);
        }
    }
    return records;
}

inline std::string ManifestText(const std::vector<std::string>& services,
                                const std::vector<ManifestRecord>& records) {
    std::string text;
    ManifestWriter writer([&](std::string_view piece) { text.append(piece); });
    for (const std::string& service : services) {
        writer.AddService(service);
    }
    for (const ManifestRecord& record : records) {
        writer.Add(record);
    }
    writer.Finish();
    return text;
}

// Zips the run directory `run` into `archive` as a reset does.
inline void Zip(const std::string& run, const std::string& archive) {
    const std::string command = "cd '" + run + "' && zip -qry '" + archive + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Copies each original of `items` into `run` under its member name (cp -a keeps links, modes,
// owners and times).
inline void CopyInto(const std::string& run, const std::vector<ArchivedItem>& items) {
    for (const ArchivedItem& item : items) {
        const std::string command =
            "cp -a -- '" + item.original + "' '" + run + "/" + item.member + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
}

// A temporary directory removed at the end (read-only directories made writable first).
class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern = (fs::temp_directory_path() / "restore_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
        }
        path_ = pattern;
    }
    ~TemporaryRoot() {
        if (std::system(
                ("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str()) !=
            0) {
            ADD_FAILURE() << "could not remove " << path_;
        }
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;
    const std::string& Path() const { return path_; }
    std::string At(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

} // namespace restore_test
