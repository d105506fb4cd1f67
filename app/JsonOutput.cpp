/*
 * Checks names for valid UTF-8 and writes them into ordered JSON documents, adding a byte array
 * beside the display text when a name's bytes are not UTF-8. The NString and wide-path PutName
 * overloads reduce to the byte form, and PathObject and NewDocument build on it. PrintJson emits
 * each document as one compact line.
 */
#include "app/JsonOutput.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "qx/dsc/osdep/FileName.h"

namespace osdep = qx::dsc::osdep;

bool IsValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the bytes is invalid.
        if (i + length > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // For E2 82 AC: 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points past U+10FFFF are no UTF-8.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

void PutName(Json& object, const std::string& key, std::string_view bytes) {
    object[key] = DisplayBytes(bytes);
    if (!IsValidUtf8(bytes)) {
        Json values = Json::array();
        // Each byte goes in as unsigned, so 0xFF appears as 255 rather than -1.
        for (const char byte : bytes) {
            values.push_back(static_cast<unsigned char>(byte));
        }
        // The key plus "_bytes" is added only for invalid names, so valid names stay a single
        // field.
        object[key + "_bytes"] = std::move(values);
    }
}

void PutName(Json& object, const std::string& key, const qx::dsc::NString& bytes) {
    PutName(object, key, std::string_view(bytes.Data(), bytes.Size()));
}

void PutName(Json& object, const std::string& key, const qx::dsc::WString& path) {
    PutName(object, key, osdep::ToNativeName(path));
}

Json PathObject(std::string_view bytes) {
    Json object = Json::object();
    PutName(object, "path", bytes);
    return object;
}

Json NewDocument(const char* command) {
    Json document = Json::object();
    document["format"] = kJsonFormat;
    document["command"] = command;
    return document;
}

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

void PrintJson(const Json& document) {
    // Display text is UTF-8 already; a stray byte would be replaced, never end the run.
    Print(document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}
