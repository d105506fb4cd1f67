// A relocation provider for tests, built as libqxrelocations.so.0. Its answers come from the
// environment of the process that loads it:
//   QXTEST_RELOC      "name=value;name=value": value "!" fails (-1), "@fill" fills the whole
//                     buffer without a terminating NUL, anything else relocates; other names 0
//   QXTEST_RELOC_LOG  a file to which every asked name is appended, one per line
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef QXTEST_WITHOUT_FUNCTION
extern "C" __attribute__((visibility("default"))) int get_relocated_dir(const char* name,
                                                                        char* buffer, int size) {
    if (const char* log = std::getenv("QXTEST_RELOC_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", name);
            std::fclose(f);
        }
    }
    const char* answers = std::getenv("QXTEST_RELOC");
    const std::size_t nameLength = std::strlen(name);
    for (const char* p = answers; p != nullptr && *p != '\0';) {
        const char* end = std::strchr(p, ';');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (length > nameLength && std::strncmp(p, name, nameLength) == 0 && p[nameLength] == '=') {
            const char* value = p + nameLength + 1;
            const std::size_t valueLength = length - nameLength - 1;
            if (valueLength == 1 && *value == '!') {
                return -1;
            }
            if (valueLength == 5 && std::strncmp(value, "@fill", 5) == 0) {
                std::memset(buffer, 'x', static_cast<std::size_t>(size));
                return 1;
            }
            std::snprintf(buffer, static_cast<std::size_t>(size), "%.*s",
                          static_cast<int>(valueLength), value);
            return static_cast<int>(valueLength) + 1;
        }
        p = end != nullptr ? end + 1 : nullptr;
    }
    return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int qxtest_something_else() {
    return 0;
}
#endif
