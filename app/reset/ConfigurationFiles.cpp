/*
 * Reads the values of one named section from every ".ini" file in "qx-resetqxconfig" under the
 * data root directory, using the conf library. ForEachConfigurationValue does the walk and hands
 * each value to a callback. LoadConfigurationValues collects those values into a vector, and the
 * Paths and Services wrappers fix the section and the decoding. Problems with a file or a value
 * become lines in `notes` when one is given, and some of them also mark `*read` Incomplete.
 */
#include "app/reset/ConfigurationFiles.h"

#include "conf/conf.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/path.h"
#include "qxsysq/stdpath.h"

#include <memory>

using qx::dsc::NString;
using qx::dsc::WString;

namespace {

// Lets unique_ptr call conf_destroy on every way out of an iteration: continue, normal end, or an
// exception thrown by `visit` or by decoding.
struct ConfFileDeleter {
    void operator()(ConfFile* file) const noexcept { conf_destroy(file); }
};
using ConfFilePtr = std::unique_ptr<ConfFile, ConfFileDeleter>;

} // namespace

std::vector<WString> LoadConfigurationValues(const NString& section, ValueDecoding decoding,
                                             std::vector<WString>* notes, ConfigurationRead* read) {
    std::vector<WString> values;
    ForEachConfigurationValue(
        section, decoding, notes, [&](WString&& value) { values.push_back(std::move(value)); },
        read);
    return values;
}

void ForEachConfigurationValue(const NString& section, ValueDecoding decoding,
                               std::vector<WString>* notes,
                               const std::function<void(WString&&)>& visit,
                               ConfigurationRead* read) {
    // Complete is set first, so only a failure below can change it; a search that finds no files
    // leaves it Complete.
    if (read != nullptr) {
        *read = ConfigurationRead::Complete;
    }
    namespace osdep = qx::dsc::osdep;
    // The data root is escaped so that wildcard characters in it match literally; only "*.ini"
    // acts as a pattern.
    const WString pattern = osdep::CombinePath(osdep::EscapeWildcards(qxsysq::getDataRootDir()),
                                               WString(L"qx-resetqxconfig/*.ini"));
    // A directory that is there but cannot be read is no empty configuration.
    for (const WString& path : osdep::FindFiles(pattern, 0)) {
        const NString nativePath = osdep::ToNativeName(path);
        ConfFilePtr file(conf_create(0));
        // A file whose handle cannot be created is skipped without a note and without touching
        // `*read`.
        if (!file) {
            continue;
        }
        // A file that cannot be read contributes nothing; one whose parse stopped part-way
        // contributes what was read until then. A FIFO or a device is never read: it could
        // block the run or never end.
        const int loaded = conf_loadFile(file.get(), nativePath.Data());
        // A non-null reason means the file was refused before reading; nullptr lets any other
        // result, success or error, go on to the checks below.
        const wchar_t* skipped = loaded == CONF_ERR_NOT_REGULAR ? L"not a regular file"
                                 : loaded == CONF_ERR_BYTE_ORDER_MARK
                                     ? L"not UTF-8 (it starts with a UTF-16 or UTF-32 byte "
                                       L"order mark)"
                                     : nullptr;
        if (skipped != nullptr) {
            if (notes != nullptr) {
                notes->push_back(WString(L"Skipped reset configuration file, ") + WString(skipped) +
                                 WString(L": ") + path + WString(L"\n"));
            }
            continue;
        }
        // Gone since the search: nothing of it counts. Any other failure leaves the
        // configuration incomplete (what was read until then still counts).
        if (loaded < 0 && loaded != CONF_ERR_INVALID_ARGUMENT) {
            if (notes != nullptr) {
                notes->push_back(WString(loaded == CONF_ERR_OPEN
                                             ? L"Reset configuration file cannot be read: "
                                             : L"Reset configuration file read only in part: ") +
                                 path + WString(L"\n"));
            }
            if (read != nullptr) {
                *read = ConfigurationRead::Incomplete;
            }
            if (loaded == CONF_ERR_OPEN) {
                continue;
            }
        }
        // Entry positions are 1-based; a count of zero or less runs the loop no times.
        const int count = conf_getEntryCount(file.get(), section.Data());
        for (int position = 1; position <= count; ++position) {
            const char* value = nullptr;
            // An entry that cannot be fetched, or that has no value, is passed over without a
            // note.
            if (conf_getValueAt(file.get(), section.Data(), position, &value) != CONF_FOUND ||
                value == nullptr) {
                continue;
            }
            if (decoding == ValueDecoding::FileName) {
                // File names are taken byte for byte and have no failing decode, so no note can
                // come from this branch.
                visit(osdep::FromNativeName(value));
                continue;
            }
            WString text;
            try {
                text = qx::dsc::Utf8ToWide(NString(value));
            } catch (const qx::dsc::exception::InvalidSequence&) {
                // One value that is no text costs that value only.
                if (notes != nullptr) {
                    const char* key = nullptr;
                    (void)conf_getKeyAt(file.get(), section.Data(), position, &key);
                    notes->push_back(WString(L"Skipped a value that is not valid UTF-8: ") + path +
                                     WString(L", section [") +
                                     osdep::FromNativeName(section.Data()) + WString(L"], key ") +
                                     osdep::FromNativeName(key) + WString(L"\n"));
                }
                continue;
            }
            // Each decoded value is moved to `visit` at once, so LoadConfigurationValues' vector
            // is the only place values accumulate.
            visit(std::move(text));
        }
    }
}

std::vector<WString> GetConfiguredPaths(std::vector<WString>* notes) {
    // No `read` is passed, so callers of GetConfiguredPaths cannot learn whether the configuration
    // was incomplete.
    return LoadConfigurationValues(NString("Paths"), ValueDecoding::FileName, notes);
}

void ForEachConfiguredPath(std::vector<WString>* notes, const std::function<void(WString&&)>& visit,
                           ConfigurationRead* read) {
    ForEachConfigurationValue(NString("Paths"), ValueDecoding::FileName, notes, visit, read);
}

std::vector<WString> GetConfiguredServices(std::vector<WString>* notes, ConfigurationRead* read) {
    // Unlike GetConfiguredPaths, this forwards `read`, and values that are not UTF-8 are dropped
    // with a note.
    return LoadConfigurationValues(NString("Services"), ValueDecoding::Utf8Text, notes, read);
}
