#include "app/DisplayText.h"

#include "qx/dsc/osdep/FileName.h"

namespace osdep = qx::dsc::osdep;

std::string DisplayBytes(std::string_view bytes) {
    return DisplayText(WideName(bytes));
}

std::string DisplayText(const qx::dsc::WString& text) {
    const qx::dsc::NString display = osdep::ToDisplayText(text);
    return std::string(display.Data(), display.Size());
}

qx::dsc::WString WideName(std::string_view bytes) {
    return osdep::FromNativeName(bytes.data(), bytes.size());
}

std::string Shown(std::string_view bytes) {
    return DisplayBytes(bytes);
}

std::string Shown(const qx::dsc::NString& bytes) {
    return DisplayBytes(std::string_view(bytes.Data(), bytes.Size()));
}

std::string Shown(const qx::dsc::WString& text) {
    return DisplayText(text);
}
