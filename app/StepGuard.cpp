#include "app/StepGuard.h"

#include "qx/dsc/Exception.h"

#include <iostream>

void ReportStepException(const std::exception* exception) {
    std::cerr << "resetqxconfig: ";
    if (exception == nullptr) {
        std::cerr << "unknown exception\n";
        return;
    }
    std::cerr << exception->what();
    if (auto family = dynamic_cast<const qx::dsc::exception::Exception*>(exception);
        family != nullptr && family->File() != nullptr) {
        std::cerr << " (" << family->File() << ":" << family->Line() << ")";
    }
    std::cerr << "\n" << std::flush;
}
