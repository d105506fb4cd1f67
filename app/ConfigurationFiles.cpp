/*
 * Gathers the values of one section from every .ini file in the tool's configuration folder under
 * the data root directory. LoadConfigurationValues builds a wildcard pattern, loads each matching
 * file into a ConfFile, and appends that section's values, decoded either as file-name bytes or as
 * UTF-8. GetConfiguredPaths and GetConfiguredServices call it with a fixed section name.
 */
#include "app/ConfigurationFiles.h"

#include "conf/conf.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/path.h"
#include "qxsysq/stdpath.h"

#include <memory>

using qx::dsc::NString;
using qx::dsc::WString;

namespace {

// Lets unique_ptr release each ConfFile through conf_destroy, so the handle is freed on every path
// out of the loop, including an exception thrown while decoding.
struct ConfFileDeleter {
    void operator()(ConfFile* file) const noexcept { conf_destroy(file); }
};
using ConfFilePtr = std::unique_ptr<ConfFile, ConfFileDeleter>;

} // namespace

std::vector<WString> LoadConfigurationValues(const NString& section, ValueDecoding decoding) {
    std::vector<WString> values;
    // The data root is escaped so that wildcard characters in it match literally; only the final
    // "*.ini" acts as a pattern.
    const WString pattern =
        qx::dsc::osdep::CombinePath(qx::dsc::osdep::EscapeWildcards(qxsysq::getDataRootDir()),
                                    WString(L"qx-resetqxconfig/*.ini"));
    for (const WString& path : qx::dsc::osdep::FindFiles(pattern)) {
        const NString nativePath = qx::dsc::osdep::ToNativeName(path);
        ConfFilePtr file(conf_create(0));
        // A file whose handle cannot be created is skipped, not reported.
        if (!file) {
            continue;
        }
        // A file that cannot be read contributes nothing; one whose parse stopped part-way
        // contributes what was read until then.
        (void)conf_loadFile(file.get(), nativePath.Data());
        const int count = conf_getEntryCount(file.get(), section.Data());
        // Entry positions run from 1 to count; a count of 0 or less reads nothing.
        for (int position = 1; position <= count; ++position) {
            const char* value = nullptr;
            if (conf_getValueAt(file.get(), section.Data(), position, &value) == CONF_FOUND &&
                value != nullptr) {
                // A decoding exception is not caught here, so it leaves the function and the
                // values gathered so far are lost.
                values.push_back(decoding == ValueDecoding::FileName
                                     ? qx::dsc::osdep::FromNativeName(value)
                                     : qx::dsc::Utf8ToWide(NString(value)));
            }
        }
    }
    return values;
}

std::vector<WString> GetConfiguredPaths() {
    return LoadConfigurationValues(NString("Paths"), ValueDecoding::FileName);
}

std::vector<WString> GetConfiguredServices() {
    return LoadConfigurationValues(NString("Services"), ValueDecoding::Utf8Text);
}
