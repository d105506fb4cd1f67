#include "app/StepGuard.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qxhtl/err/Exception.h"

#include <iostream>

void ReportStepException(const std::exception* exception) {
    std::cerr << "resetqxconfig: ";
    if (exception == nullptr) {
        std::cerr << "unknown exception\n";
        return;
    }
    const char* text = exception->what();
    // A failed system call is named with the path it was given.
    if (auto posix = dynamic_cast<const qx::dsc::osdep::PosixError*>(exception);
        posix != nullptr && posix->call() != nullptr) {
        std::cerr << posix->Described().Data();
    } else {
        std::cerr << text;
    }
    // The error library's exceptions often carry no text; their code still says what failed.
    if (auto error = dynamic_cast<const qxerr::ExceptionBase*>(exception); error != nullptr) {
        if (*text == '\0') {
            std::cerr << "error code " << error->code();
        } else {
            std::cerr << " (error code " << error->code() << ")";
        }
    }
    if (auto family = dynamic_cast<const qx::dsc::exception::Exception*>(exception);
        family != nullptr && family->File() != nullptr) {
        std::cerr << " (" << family->File() << ":" << family->Line() << ")";
    }
    std::cerr << "\n" << std::flush;
}
