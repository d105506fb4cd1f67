// Runs standard directory lookups in a fresh process, whose table is built at start-up with the
// environment the test chose, and prints one line per argument:
//   NAME          "NAME=value" or "NAME!code what"
//   @shared       the same for getSharedStateDir(), @dataroot for getDataRootDir()
//   @table        "table NAME=value" for every entry, whatever the build status
// QXTEST_FAIL_ALLOC=N makes every non-throwing allocation of N bytes fail.
#include "qxhtl/err/Exception.h"
#include "qxhtl/err/StatusScope.h"
#include "qxsysq/stdpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

bool failThis(std::size_t size) {
    const char* fail = std::getenv("QXTEST_FAIL_ALLOC");
    return fail != nullptr && std::strtoul(fail, nullptr, 10) == size;
}

void* allocateOrNull(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocateOrNull(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

std::string narrow(const qx::dsc::WString& text) {
    std::string out;
    for (std::uint32_t i = 0; i < text.Size(); ++i) {
        const wchar_t c = text.Data()[i];
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

template <typename Lookup> void print(const char* label, Lookup lookup) {
    try {
        const std::string value = lookup();
        std::printf("%s=%s\n", label, value.c_str());
    } catch (const qxerr::Exception& e) {
        std::printf("%s!%d %s\n", label, static_cast<int>(e.code()), e.what());
    }
}

} // namespace

// Every allocation form goes through malloc, so that the nothrow forms can be made to fail.
void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failThis(size) ? nullptr : allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return failThis(size) ? nullptr : allocateOrNull(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "@table") {
            for (const qxsysq::StdPathEntry& entry : qxsysq::getStdPathTable().entries) {
                std::printf("table %s=%s\n", entry.name.c_str(), entry.value.c_str());
            }
        } else if (arg == "@shared") {
            print("@shared", [] { return narrow(qxsysq::getSharedStateDir()); });
        } else if (arg == "@dataroot") {
            print("@dataroot", [] { return narrow(qxsysq::getDataRootDir()); });
        } else {
            print(argv[i], [&] {
                qxerr::ByteString value;
                {
                    qxerr::StatusScope scope;
                    qxsysq::getStandardDirectory(argv[i], value, scope);
                }
                return std::string(value.c_str());
            });
        }
    }
    return 0;
}
