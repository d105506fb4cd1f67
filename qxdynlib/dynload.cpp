#include "qxdynlib/dynload.h"

#include "qxhtl/err/errdata.h"

#include <dlfcn.h>

namespace {

enum class Operation { Load, Symbol };

// Records a failed load or lookup: the error, then what was asked and what the loader said.
void reportFailure(qxerr::Status& status, const qxerr::ErrorSite& site, Operation operation,
                   const char* argument) {
    if (!status.setError(kQxdynlibNotFound, site)) {
        return;
    }
    char* position = status.appendPoint(2);
    position = errdata_openObject(position, "qxdynlib_debug", qxerr::Status::growCallback, &status);
    if (operation == Operation::Load) {
        position = errdata_addString(position, "debug", "failed to qxdynlib_load library",
                                     qxerr::Status::growCallback, &status);
        position = errdata_addString(position, "path", argument != nullptr ? argument : "",
                                     qxerr::Status::growCallback, &status);
    } else {
        position = errdata_addString(position, "debug", "failed to get symbol",
                                     qxerr::Status::growCallback, &status);
        position =
            errdata_addString(position, "qxdynlib_symbol", argument != nullptr ? argument : "",
                              qxerr::Status::growCallback, &status);
    }
    position = errdata_closeObject(position);
    const char* message = dlerror();
    position = errdata_openObject(position, "internal_error", qxerr::Status::growCallback, &status);
    position = errdata_addString(position, "api", "dlerror", qxerr::Status::growCallback, &status);
    (void)errdata_addString(position, "string", message != nullptr ? message : "",
                            qxerr::Status::growCallback, &status);
    // Leave no stale message for the next caller of dlerror().
    (void)dlerror();
}

} // namespace

void* qxdynlib_load(const char* path, int flags, qxerr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    (void)dlerror(); // so that a failure reports this call's message only
    void* handle = dlopen(path, flags);
    if (handle == nullptr) {
        QXERR_SITE(site, "qxapalerr_invalidParameter");
        reportFailure(status, site, Operation::Load, path);
    }
    return handle;
}

void* qxdynlib_getSymbol(void* handle, const char* name, qxerr::Status& status) {
    if (status.isError()) {
        return nullptr;
    }
    (void)dlerror();
    // A null handle would mean RTLD_DEFAULT to dlsym; here it only means "nothing loaded".
    void* address = handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr;
    if (address == nullptr) {
        QXERR_SITE(site, "qxapalerr_invalidParameter");
        reportFailure(status, site, Operation::Symbol, name);
    }
    return address;
}

void qxdynlib_unload(void* handle) {
    if (handle != nullptr) {
        (void)dlclose(handle);
    }
}
