#pragma once

// The documents of "--json" as a consumer reads them: checked by python3's json module (which
// refuses anything after the one document), then parsed for the field checks.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace e2e {

/// `out` parsed as one JSON document; adds a test failure (and returns null) when python3's
/// json.load or nlohmann refuses it.
nlohmann::json ParseDocument(const std::string& out);

/// The bytes a "path_bytes" (or "name_bytes") array gives.
std::string BytesOf(const nlohmann::json& values);

} // namespace e2e
