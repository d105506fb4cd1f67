#pragma once

#include "qxhtl/err/Status.h"

#include <cstdint>

/// Error code of a library or symbol that cannot be found ("qxapalerr_invalidParameter").
inline constexpr std::int32_t kQxdynlibNotFound = -52005;

/// dlopen(path, flags). Returns null without calling the loader when `status` holds an error;
/// on failure sets -52005 with the path and the loader's message in the error data.
void* qxdynlib_load(const char* path, int flags, qxerr::Status& status);

/// dlsym(handle, name). Returns null without calling the loader when `status` holds an error;
/// on failure sets -52005 with the symbol name and the loader's message in the error data.
void* qxdynlib_getSymbol(void* handle, const char* name, qxerr::Status& status);

/// dlclose(handle); null is ignored and the loader's result is not reported.
void qxdynlib_unload(void* handle);

namespace qxdynlib {

/// Move-only owner of a loaded library's handle; unloads it on destruction.
class Library {
public:
    Library() noexcept = default;
    /// Loads `path` as qxdynlib_load does; the owner stays empty on failure.
    Library(const char* path, int flags, qxerr::Status& status) noexcept
        : handle_(qxdynlib_load(path, flags, status)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& other) noexcept : handle_(other.release()) {}
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Library() { reset(); }

    void* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    /// Gives up ownership without unloading.
    void* release() noexcept {
        void* handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    /// Unloads the present library, if any, and owns `handle`.
    void reset(void* handle = nullptr) noexcept {
        if (handle_ != nullptr) {
            qxdynlib_unload(handle_);
        }
        handle_ = handle;
    }
    /// Looks up `name` as qxdynlib_getSymbol does (null and -52005 when absent or not loaded).
    void* symbol(const char* name, qxerr::Status& status) const noexcept {
        return qxdynlib_getSymbol(handle_, name, status);
    }

private:
    void* handle_ = nullptr;
};

} // namespace qxdynlib
