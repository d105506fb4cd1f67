#pragma once

namespace qx::dsc {

/// Empty base of the classes that own an operating-system resource: a class derived from it can be
/// neither copied nor assigned (nor moved, unless it declares its own move operations).
class Noncopyable {
public:
    Noncopyable(const Noncopyable&) = delete;
    Noncopyable& operator=(const Noncopyable&) = delete;

protected:
    Noncopyable() = default;
    ~Noncopyable() = default;
};

} // namespace qx::dsc
