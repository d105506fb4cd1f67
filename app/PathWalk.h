#pragma once

#include <string>
#include <string_view>
#include <utility>

// Reaching a directory by descriptors, one component at a time, so that no link on the way is
// ever followed: what a restore writes lands where its path says or nowhere.

/// Owns one file descriptor (-1: none). close is never retried: Linux releases the descriptor
/// even when interrupted.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    /// The descriptor, -1 for none.
    int Get() const noexcept { return descriptor_; }
    /// Whether a descriptor is held.
    bool IsOpen() const noexcept { return descriptor_ >= 0; }
    /// Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(descriptor_, -1); }
    /// Closes the held descriptor (errno kept) and holds `descriptor` instead.
    void Reset(int descriptor = -1) noexcept;

private:
    int descriptor_ = -1;
};

/// Why a walk down a path stopped.
struct WalkProblem {
    enum class Kind { None, Link, NotDirectory, Missing, Other };
    Kind kind = Kind::None;
    /// The path up to and including the component the walk stopped at (bytes).
    std::string where;
    /// The errno value for Kind::Other (EACCES: not allowed to look).
    int error = 0;
};

/// Opens the directory `path` (absolute, bytes, no "." or ".." components) from "/" down, each
/// component with O_NOFOLLOW: a component that is a symbolic link, no directory or missing stops
/// the walk, and `problem` says which and why. Returns the open directory, or none with
/// `problem` set. Never throws but std::bad_alloc.
Descriptor OpenDirectoryNoLinks(std::string_view path, WalkProblem& problem);

/// The directory part of the absolute `path` ("/" for "/name") and its last component.
std::pair<std::string, std::string> SplitLast(const std::string& path);
