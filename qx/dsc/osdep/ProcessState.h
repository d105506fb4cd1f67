#pragma once

#include <cstdint>
#include <string>

// What the process is and runs with: its users, its file-creation mask, its console.

namespace qx::dsc::osdep {

/// Whether the real user is root (who started the program). Never throws.
bool RealUserIsRoot() noexcept;

/// The current directory (bytes); empty when it cannot be told (removed, unreachable).
std::string CurrentDirectory();

/// Whether the effective user is root (whose rights the program has). Never throws.
bool EffectiveUserIsRoot() noexcept;

/// Adds `bits` (permission bits) to the file-creation mask; the bits already in it stay. Never
/// throws.
void WidenFileCreationMask(std::uint32_t bits) noexcept;

/// Sets the file-creation mask to `mask` until the object ends, then puts the old one back.
class ScopedFileCreationMask {
public:
    /// Sets `mask` (permission bits). Never throws.
    explicit ScopedFileCreationMask(std::uint32_t mask) noexcept;
    ScopedFileCreationMask(const ScopedFileCreationMask&) = delete;
    ScopedFileCreationMask& operator=(const ScopedFileCreationMask&) = delete;
    ~ScopedFileCreationMask();

private:
    std::uint32_t old_;
};

/// The standard streams.
enum class StandardStream { Input, Output, Error };

/// Whether `stream` is a terminal. Never throws.
bool IsTerminal(StandardStream stream) noexcept;

} // namespace qx::dsc::osdep
