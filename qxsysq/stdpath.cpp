/*
 * Builds, once per process, a table of named standard directories, each starting from a built-in
 * default. When the relocation library and its function both load, each default name is offered to
 * that function, and a positive answer replaces the entry's value. The build's status is stored
 * beside the table, and every lookup merges it into the caller's status before searching, so a
 * failed build fails every later lookup. The UTF-8 helpers look up through a StatusScope, and the
 * wide ones convert the same bytes with FromNativeName.
 */
#include "qxsysq/stdpath.h"

#include "qx/dsc/osdep/FileName.h"
#include "qxapal/bridge.h"
#include "qxdynlib/dynload.h"
#include "qxhtl/err/StatusScope.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace qxsysq {

namespace {

struct Default {
    const char* name;
    const char* value;
};

// Defaults for a 64-bit Linux system, in table order; values carry no trailing slash.
constexpr Default kDefaults[] = {
    {"prefixdir", "/usr"},
    {"execprefixdir", "/usr"},
    {"bindir", "/usr/bin"},
    {"sbindir", "/usr/sbin"},
    {"libdir", "/usr/lib"},
    {"lib32dir", "/usr/lib"},
    {"lib64dir", "/usr/lib64"},
    {"nativelibdir", "/usr/lib64"},
    {"multiarchlibdir", "/usr/lib/x86_64-linux-gnu"},
    {"libexecdir", "/usr/libexec"},
    {"sharedstatedir", "/var/lib"},
    {"datarootdir", "/usr/share"},
    {"datadir", "/usr/share"},
    {"sysconfdir", "/etc"},
    {"localstatedir", "/var"},
    {"runstatedir", "/var/run"},
    {"includedir", "/usr/include"},
    {"docdir", "/usr/share/doc"},
    {"initddir", "/etc/init.d"},
};

constexpr const char* kProviderLibrary = "libqxrelocations.so.0";
constexpr const char* kProviderFunction = "get_relocated_dir";
constexpr int kRelocationBufferSize = 255;

// Linear scan by exact name; the first match wins, and null means the name is absent.
StdPathEntry* findEntry(qxerr::Array<StdPathEntry>& entries, const char* name) {
    for (StdPathEntry& entry : entries) {
        if (entry.name.equals(name)) {
            return &entry;
        }
    }
    return nullptr;
}

// All three strings must be assigned before the entry is pushed, so a failed assignment leaves no
// half-filled entry in the table.
void addEntry(StdPathTable& table, const char* name, const char* value, qxerr::Status& status) {
    StdPathEntry entry;
    if (entry.name.assign(name, status) && entry.defaultValue.assign(value, status) &&
        entry.value.assign(value, status)) {
        (void)table.entries.push(std::move(entry), status);
    }
}

void relocate(StdPathTable& table, const char* name, qxerr::Status& status) {
    // One fresh buffer per name, released on every return path by the unique_ptr.
    std::unique_ptr<char[]> buffer(qxapal::allocate(kRelocationBufferSize, status));
    if (status.isError()) {
        return;
    }
    // The provider's answer selects the case: below 0 is an error, 0 keeps the default, and above
    // 0 means the buffer holds a directory.
    const int result = table.relocate(name, buffer.get(), kRelocationBufferSize);
    if (result < 0) {
        // Every later step skips its work, so the remaining names keep their defaults.
        (void)status.setCode(kRelocationFailed);
        return;
    }
    if (result == 0 || buffer == nullptr) {
        return;
    }
    // The provider is outside this program: never read past the buffer it was given.
    buffer[kRelocationBufferSize - 1] = '\0';
    // An existing entry keeps its defaultValue and only changes value; a name not in the table
    // gets a new entry whose default is the relocated value.
    if (StdPathEntry* entry = findEntry(table.entries, name)) {
        (void)entry->value.assign(buffer.get(), status);
    } else {
        addEntry(table, name, buffer.get(), status);
    }
}

void build(StdPathTable& table, qxerr::Status& buildStatus) {
    if (!buildStatus.isError()) {
        for (const Default& d : kDefaults) {
            addEntry(table, d.name, d.value, buildStatus);
        }
    }
    // A missing provider or function is no error: the defaults stand.
    qxerr::Status providerStatus;
    // The provider is loaded under its own status, so a missing library or symbol never reaches
    // buildStatus.
    qxdynlib::Library provider(kProviderLibrary, RTLD_NOW | RTLD_GLOBAL, providerStatus);
    table.relocate =
        reinterpret_cast<RelocateFn>(provider.symbol(kProviderFunction, providerStatus));
    // Relocation runs only when the symbol was found and every default was added.
    if (!providerStatus.isError() && !buildStatus.isError()) {
        for (const Default& d : kDefaults) {
            relocate(table, d.name, buildStatus);
        }
    }
    // Cleared before `provider` leaves scope, so the built table holds no pointer into the
    // library.
    table.relocate = nullptr;
}

struct Built {
    qxerr::Status status;
    StdPathTable table;
};

// Built once, under the one-time initialisation of function-local statics; freed at exit.
const Built& built() noexcept {
    static const Built instance = [] {
        Built b;
        build(b.table, b.status);
        return b;
    }();
    return instance;
}

// Builds the table at start-up, so that loading the provider never happens mid-run.
[[maybe_unused]] const bool kBuiltAtStartup = [] {
    // Only the side effect matters: it forces built() during static initialisation; the value and
    // status are discarded.
    qxerr::Status throwAway;
    qxerr::ByteString value;
    getStandardDirectory("prefixdir", value, throwAway);
    return true;
}();

std::string lookUp(const char* name) {
    qxerr::ByteString value;
    {
        // The inner block ends the scope before the string is made, so the scope's handling of a
        // failed lookup happens first.
        qxerr::StatusScope scope;
        getStandardDirectory(name, value, scope);
    }
    return std::string(value.c_str(), value.size());
}

} // namespace

const StdPathTable& getStdPathTable() noexcept {
    return built().table;
}

void getStandardDirectory(const char* name, qxerr::ByteString& value,
                          qxerr::Status& status) noexcept {
    // An error already held makes the call a no-op, leaving `value` unchanged.
    if (status.isError()) {
        return;
    }
    const Built& b = built();
    (void)status.mergeCopy(b.status);
    if (status.isError()) {
        return;
    }
    for (const StdPathEntry& entry : b.table.entries) {
        // A null name matches no entry and so ends with the unknown-name code.
        if (name != nullptr && entry.name.equals(name)) {
            (void)value.assign(entry.value.c_str(), entry.value.size(), status);
            return;
        }
    }
    (void)status.setCode(kUnknownStandardDirectory);
}

std::string getSharedStateDirUtf8() {
    return lookUp("sharedstatedir");
}

std::string getDataRootDirUtf8() {
    return lookUp("datarootdir");
}

// The bytes go through FromNativeName unchanged, without UTF-8 validation.
qx::dsc::WString getSharedStateDir() {
    const std::string value = getSharedStateDirUtf8();
    return qx::dsc::osdep::FromNativeName(value.data(), value.size());
}

qx::dsc::WString getDataRootDir() {
    const std::string value = getDataRootDirUtf8();
    return qx::dsc::osdep::FromNativeName(value.data(), value.size());
}

} // namespace qxsysq
