#pragma once

#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <string>
#include <string_view>
#include <utility>

// Reaching a directory by descriptors, one component at a time, so that no link on the way is
// ever followed: what a restore writes lands where its path says or nowhere.

namespace qx::dsc::osdep {

/// The directory descriptors a walk hands out.
using Descriptor = UniqueDescriptor;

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

} // namespace qx::dsc::osdep
