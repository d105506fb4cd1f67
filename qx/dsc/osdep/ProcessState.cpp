/*
 * Queries and changes process-wide state through direct system calls. The umask helpers rely on
 * umask returning the previous mask, which is how both widening it and restoring it learn the old
 * value.
 */
#include "qx/dsc/osdep/ProcessState.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {

bool RealUserIsRoot() noexcept {
    return ::getuid() == 0;
}

bool EffectiveUserIsRoot() noexcept {
    return ::geteuid() == 0;
}

// umask(0) reads the current mask and the OR puts it back with the new bits: 022 widened by 007
// gives 027.
void WidenFileCreationMask(std::uint32_t bits) noexcept {
    ::umask(::umask(0) | static_cast<mode_t>(bits & 0777));
}

ScopedFileCreationMask::ScopedFileCreationMask(std::uint32_t mask) noexcept
    : old_(::umask(static_cast<mode_t>(mask & 0777))) {}

ScopedFileCreationMask::~ScopedFileCreationMask() {
    ::umask(static_cast<mode_t>(old_));
}

bool IsTerminal(StandardStream stream) noexcept {
    const int descriptor = stream == StandardStream::Input    ? STDIN_FILENO
                           : stream == StandardStream::Output ? STDOUT_FILENO
                                                              : STDERR_FILENO;
    return ::isatty(descriptor) == 1;
}

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles from 4096
    // until it fits; any other error gives "".
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return "";
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

} // namespace qx::dsc::osdep
