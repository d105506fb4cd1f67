// Fuzz target for the archive manifest reader: any text is either refused with ManifestError or
// read into records that are plain (absolute originals, relative members, no "." or ".."
// components, store entries below their store) and that the writer turns back into a manifest
// read back the same.
#include "app/Manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborts so that the fuzzer records a failed invariant as a crash.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Splits at every '/', so empty parts occur too: "a/../b" gives "a", "..", "b" and is true, while
// "a/.b" is false. Because the loop runs while start <= size, a trailing slash yields one last
// empty part.
bool HasDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        // With npos the part runs to the end of the path.
        const std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "." || part == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Manifest manifest;
    try {
        // Only ManifestError is a refusal; any other exception escapes and fails the run.
        manifest = ParseManifest(text);
    } catch (const ManifestError&) {
        return 0;
    }
    // Tracks the latest Store record. An item record clears it, so any other record must follow a
    // Store with no item in between.
    const ManifestRecord* store = nullptr;
    for (const ManifestRecord& record : manifest.records) {
        Check(!record.original.empty() && record.original[0] == '/');
        Check(!record.member.empty() && record.member[0] != '/');
        Check(!HasDotComponent(record.original) && !HasDotComponent(record.member));
        if (record.kind == ManifestRecord::Kind::Store) {
            store = &record;
        } else if (record.IsItem()) {
            store = nullptr;
        } else {
            Check(store != nullptr);
            // The "+1" with the added '/' keeps "/srv/database" from passing as inside
            // "/srv/data".
            Check(record.original.compare(0, store->original.size() + 1, store->original + "/") ==
                  0);
            // Members need only start with the store's member, with no separator required.
            Check(record.member.compare(0, store->member.size(), store->member) == 0);
        }
    }
    std::string again;
    // Collects every piece the writer emits into one string.
    ManifestWriter writer([&](std::string_view piece) { again.append(piece); });
    for (const std::string& service : manifest.services) {
        writer.AddService(service);
    }
    for (const ManifestRecord& record : manifest.records) {
        writer.Add(record);
    }
    writer.Finish();
    // Not inside a try block: if the writer's own output is refused, ManifestError escapes and the
    // run fails.
    const Manifest reread = ParseManifest(again);
    Check(reread.services == manifest.services);
    Check(reread.records.size() == manifest.records.size());
    for (std::size_t i = 0; i < reread.records.size(); ++i) {
        const ManifestRecord& a = reread.records[i];
        const ManifestRecord& b = manifest.records[i];
        Check(a.kind == b.kind && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
              a.mtimeSeconds == b.mtimeSeconds && a.mtimeNanoseconds == b.mtimeNanoseconds &&
              a.size == b.size && a.member == b.member && a.original == b.original &&
              a.target == b.target);
    }
    return 0;
}
