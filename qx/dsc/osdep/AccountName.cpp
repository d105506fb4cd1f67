/*
 * Turns a user or group id into its name with the reentrant lookups getpwuid_r and getgrgid_r,
 * growing the buffer they fill when it is too small and giving the id as decimal text when no name
 * comes back.
 */
#include "qx/dsc/osdep/AccountName.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {

std::string UserNameOf(uid_t uid) {
    std::vector<char> buffer(1024);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer is too small: 1024 doubles to 2048, 4096 and on, ten times at
        // most, up to 1 MiB; an ERANGE at that size falls through and yields the number.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        } else if (error != EINTR) {
            return error == 0 && found != nullptr && found->pw_name != nullptr
                       ? std::string(found->pw_name)
                       : std::to_string(uid);
        }
    }
}

std::string GroupNameOf(gid_t gid) {
    std::vector<char> buffer(1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        } else if (error != EINTR) {
            return error == 0 && found != nullptr && found->gr_name != nullptr
                       ? std::string(found->gr_name)
                       : std::to_string(gid);
        }
    }
}

} // namespace qx::dsc::osdep
