#pragma once

#include <cstdint>

namespace qxerr {

class Status;

/// Resizes (size > 0) or frees (size 0) a status's error data buffer; false when it cannot.
using DataManager = bool (*)(Status& status, std::int32_t size);

/// The usual manager: frees on 0, keeps a large enough buffer, otherwise allocates
/// max(512, next power of two) bytes holding the old text (or "{}"); false on negative sizes
/// and failed allocations, leaving the status unchanged.
bool defaultDataManager(Status& status, std::int32_t size) noexcept;

/// A place that raises an error with a named constant; one static, read-only record per place.
struct ErrorSite {
    const char* file;
    int line;
    const char* component; // may be null
    const char* constant;  // may be null for code-only errors
};

/// The component of every error this program raises.
inline constexpr const char* kComponent = "resetqxconfig";

/// Defines the site record `name` for this line of this file, with the given constant name.
#define QXERR_SITE(name, constant)                                                                 \
    static constexpr ::qxerr::ErrorSite name {                                                     \
        __FILE__, __LINE__, ::qxerr::kComponent, constant                                          \
    }

/// A status record: a code (0 success, negative error, positive warning) and JSON error data
/// kept in a buffer owned through a data manager. No operation throws.
class Status {
public:
    Status() noexcept = default;
    /// A fresh status whose buffer is handled by `manager`.
    explicit Status(DataManager manager) noexcept : manager_(manager) {}
    /// Copies other's code and text (the text is left out if the copy cannot allocate).
    Status(const Status& other) noexcept;
    /// Keeps this manager; frees the buffer when other has none, else copies other's text; then
    /// takes other's code.
    Status& operator=(const Status& other) noexcept;
    /// Takes other's code, manager and buffer; other keeps its code but loses its data.
    Status(Status&& other) noexcept;
    /// As the move constructor, after freeing this status's buffer.
    Status& operator=(Status&& other) noexcept;
    /// Frees the buffer through the data manager.
    ~Status();

    std::int32_t code() const noexcept { return code_; }
    bool isError() const noexcept { return code_ < 0; }
    bool isWarning() const noexcept { return code_ > 0; }
    /// Size in bytes of the error data buffer; 0 when there is none.
    std::int32_t capacity() const noexcept { return capacity_; }
    /// The error data text; null when there is none.
    const char* errorData() const noexcept { return data_; }
    DataManager dataManager() const noexcept { return manager_; }

    /// Takes `code` when this status is 0 (any non-zero code) or a warning (errors only);
    /// on taking, an existing buffer is reset to "{}". Returns whether it was taken.
    bool setCode(std::int32_t code) noexcept;
    /// setCode, then error data {"error_constant","file","line","component"} from `site`;
    /// `complete` (optional) becomes false when the data could not be written in full.
    bool setError(std::int32_t code, const ErrorSite& site, bool* complete = nullptr) noexcept;
    /// setCode(other's code); when taken, copies other's error data text if it has one.
    bool mergeCopy(const Status& other, bool* complete = nullptr) noexcept;
    /// setCode(other's code); when taken, takes other's buffer if both share a manager (other
    /// keeps its code, without data), else copies the text.
    bool mergeMove(Status& other, bool* complete = nullptr) noexcept;

    /// Ensures a buffer of at least extra + 2 bytes and returns the top-level closing brace;
    /// null when extra is negative or above 2147483645, or the manager fails.
    [[nodiscard]] char* appendPoint(std::int64_t extra) noexcept;
    /// Doubles the buffer and returns `position` translated into it; null when growth fails.
    [[nodiscard]] char* growData(char* position) noexcept;
    /// Replaces the error data by `text` (or "{}" when null); returns its last byte, null when
    /// the buffer cannot hold it.
    [[nodiscard]] char* setText(const char* text) noexcept;

    /// Grow callback for the error data writers; `context` is the Status.
    static char* growCallback(void* context, char* position) noexcept;

    /// For data managers only: installs a buffer (or none) without freeing the present one.
    void setBuffer(char* data, std::int32_t capacity) noexcept {
        data_ = data;
        capacity_ = capacity;
    }

private:
    std::int32_t code_ = 0;
    std::int32_t capacity_ = 0;
    DataManager manager_ = defaultDataManager;
    char* data_ = nullptr;
};

} // namespace qxerr
