// Fuzz target for the error data reader: arbitrary text through every reader, then a writer
// round trip whose result the reader must give back exactly.
#include "qxhtl/err/errdata.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pushes a found member through every reader; results are ignored, since only crashes count.
void readValue(const char* value) {
    if (value == nullptr) {
        return;
    }
    std::size_t rawLength = 0;
    const char* raw = errdata_getString(value, nullptr, &rawLength);
    if (raw != nullptr) {
        // Exactly raw length + 1 bytes, so that any overrun is caught.
        std::vector<char> out(rawLength + 1);
        (void)errdata_unescape(raw, rawLength, out.data());
    }
    (void)errdata_getInt(value, 0);
}

// Growth callback: it doubles the storage and returns the same offset within the new buffer, and
// refuses with nullptr beyond 4194304 bytes.
char* growVector(void* context, char* position) {
    auto* storage = static_cast<std::vector<char>*>(context);
    if (storage->size() > (1u << 22)) {
        return nullptr;
    }
    // The offset is taken before the swap, because the old buffer is freed when bigger goes out of
    // scope.
    const auto offset = position - storage->data();
    std::vector<char> bigger(storage->size() * 2);
    // Copies only through the NUL; the rest of the new buffer stays zero from the vector.
    std::memcpy(bigger.data(), storage->data(), std::strlen(storage->data()) + 1);
    if (errdata_init(bigger.data(), bigger.size(), nullptr) == nullptr) {
        std::abort();
    }
    storage->swap(bigger);
    return storage->data() + offset;
}

// Starting from 16 bytes makes the growth callback run on almost every input.
void roundTrip(const std::string& key, const std::string& value) {
    std::vector<char> storage(16);
    char* end = errdata_init(storage.data(), storage.size(), "{}");
    end = errdata_addString(end, key.c_str(), value.c_str(), growVector, &storage);
    if (end == nullptr) {
        std::abort();
    }
    char* inner = errdata_openObject(end, key.c_str(), growVector, &storage);
    inner = errdata_addInt(inner, "n", -1, growVector, &storage);
    end = errdata_closeObject(inner);
    if (end == nullptr || errdata_findEnd(storage.data()) != end) {
        std::abort();
    }
    // Two members share this key; the string added first must be the one found.
    const char* found = errdata_findMember(storage.data(), key.c_str());
    std::size_t rawLength = 0;
    const char* raw = errdata_getString(found, nullptr, &rawLength);
    if (raw == nullptr) {
        std::abort();
    }
    std::vector<char> out(rawLength + 1);
    // The text must come back exactly; value holds no NUL because head stops at the first one.
    if (!errdata_unescape(raw, rawLength, out.data()) || value != out.data()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* c = text.c_str(); // stops at the first NUL, as the readers do
    (void)errdata_findEnd(c);
    for (const char* key : {"file", "line", "component", "a", ""}) {
        readValue(errdata_findMember(c, key));
    }
    const std::string head(c, std::strlen(c));
    // The first line becomes the key and the rest the value: "file\nx.c" looks up "file" inside
    // "x.c" and round-trips key "file" with value "x.c". Input without LF uses key "k".
    const std::size_t cut = head.find('\n');
    if (cut != std::string::npos) {
        readValue(errdata_findMember(head.c_str() + cut + 1, head.substr(0, cut).c_str()));
        roundTrip(head.substr(0, cut), head.substr(cut + 1));
    } else {
        roundTrip("k", head);
    }
    return 0;
}
