#include "app/UnitName.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

// systemd's longest unit name, its terminating NUL not counted.
constexpr std::uint32_t kMaximumLength = 255;

constexpr std::array<std::wstring_view, 11> kTypes = {
    L"service", L"socket", L"target", L"device", L"mount", L"automount",
    L"swap",    L"timer",  L"path",   L"slice",  L"scope"};

bool IsNameCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L':' || c == L'-' || c == L'_' || c == L'.' || c == L'\\';
}

} // namespace

bool IsValidUnitName(const qx::dsc::WString& name) {
    const std::wstring_view text(name.Data(), name.Size());
    if (text.empty() || text.size() > kMaximumLength) {
        return false;
    }
    const std::size_t dot = text.rfind(L'.');
    if (dot == std::wstring_view::npos || dot == 0) {
        return false;
    }
    const std::wstring_view type = text.substr(dot + 1);
    bool knownType = false;
    for (std::wstring_view known : kTypes) {
        knownType = knownType || type == known;
    }
    if (!knownType) {
        return false;
    }
    const std::wstring_view prefix = text.substr(0, dot);
    // The dot is past position 0 here, so the prefix has at least one character and front() is
    // defined.
    if (prefix.front() == L'-' || prefix.front() == L'@') {
        return false;
    }
    bool at = false;
    for (wchar_t c : prefix) {
        if (c == L'@') {
            if (at) {
                return false;
            }
            at = true;
        } else if (!IsNameCharacter(c)) {
            return false;
        }
    }
    return true;
}
