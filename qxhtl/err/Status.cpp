/*
 * Implements the status record and the default manager of its error data buffer. Every allocation
 * and release goes through the manager_ pointer: it is called with 0 to free, or with a size to
 * ensure capacity, and it installs its result with setBuffer. setCode decides whether a code is
 * taken; setError, mergeCopy and mergeMove all start with it and touch the data only when it
 * succeeds. The JSON text is written through the errdata functions, and growCallback lets those
 * writers double the buffer in the middle of an insert.
 */
#include "qxhtl/err/Status.h"

#include "qxhtl/err/errdata.h"

#include <cstring>
#include <new>

namespace qxerr {

namespace {

// Smallest block; sizes double from here, so a 600-byte request gets 1024 bytes.
constexpr std::int32_t kMinimumBuffer = 512;
// Largest request accepted; doubling from 512 reaches at most this power of two and cannot
// overflow int32.
constexpr std::int32_t kLargestBuffer = std::int32_t{1} << 30;

} // namespace

bool defaultDataManager(Status& status, std::int32_t size) noexcept {
    // Blocks installed by this manager come from new[], so size 0 frees them with delete[] and
    // leaves no buffer.
    if (size == 0) {
        delete[] status.errorData();
        status.setBuffer(nullptr, 0);
        return true;
    }
    if (size < 0) {
        return false;
    }
    // A request that fits keeps the present block and text; the buffer never shrinks here.
    if (size <= status.capacity()) {
        return true;
    }
    if (size > kLargestBuffer) {
        return false;
    }
    std::int32_t bytes = kMinimumBuffer;
    while (bytes < size) {
        bytes *= 2;
    }
    char* buffer = new (std::nothrow) char[static_cast<std::size_t>(bytes)];
    if (buffer == nullptr) {
        return false;
    }
    const char* old = status.errorData();
    // The new block starts as a copy of the old text, or {} when there was none, so growth keeps
    // the data already written.
    if (errdata_init(buffer, static_cast<std::size_t>(bytes), old != nullptr ? old : "{}") ==
        nullptr) {
        delete[] buffer;
        return false;
    }
    // The old block is freed only after the copy succeeded; on any failure above, the status keeps
    // its old buffer.
    delete[] old;
    status.setBuffer(buffer, bytes);
    return true;
}

Status::Status(const Status& other) noexcept : manager_(other.manager_) {
    // setText allocates through the manager copied in the initializer; if it fails, the copy gets
    // the code but no data.
    if (other.data_ != nullptr) {
        (void)setText(other.data_);
    }
    code_ = other.code_;
}

Status& Status::operator=(const Status& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (other.data_ == nullptr) {
        if (data_ != nullptr) {
            manager_(*this, 0);
        }
    } else {
        (void)setText(other.data_);
    }
    code_ = other.code_;
    return *this;
}

Status::Status(Status&& other) noexcept
    : code_(other.code_), capacity_(other.capacity_), manager_(other.manager_), data_(other.data_) {
    // other keeps its code, but its pointer is cleared so that its destructor frees nothing.
    other.setBuffer(nullptr, 0);
}

Status& Status::operator=(Status&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (data_ != nullptr) {
        manager_(*this, 0);
    }
    code_ = other.code_;
    manager_ = other.manager_;
    setBuffer(other.data_, other.capacity_);
    other.setBuffer(nullptr, 0);
    return *this;
}

Status::~Status() {
    if (data_ != nullptr) {
        manager_(*this, 0);
    }
}

bool Status::setCode(std::int32_t code) noexcept {
    // Examples: 0 then -5 is taken, 3 then -5 is taken, 3 then 4 is refused, -5 then -7 is
    // refused, and 0 then 0 is refused, so merging from a successful status changes nothing.
    const bool taken = (code_ == 0 && code != 0) || (code_ > 0 && code < 0);
    if (!taken) {
        return false;
    }
    code_ = code;
    // The old data described the replaced code, so it is reset to {} while the buffer is kept.
    if (data_ != nullptr) {
        (void)errdata_init(data_, static_cast<std::size_t>(capacity_), "{}");
    }
    return true;
}

bool Status::setError(std::int32_t code, const ErrorSite& site, bool* complete) noexcept {
    if (complete != nullptr) {
        *complete = true;
    }
    if (!setCode(code)) {
        return false;
    }
    // setText(nullptr) writes {} and returns its closing brace, the first insert point for the
    // writers.
    char* position = setText(nullptr);
    if (position != nullptr && site.constant != nullptr) {
        position = errdata_addString(position, "error_constant", site.constant, growCallback, this);
    }
    if (position != nullptr) {
        position = errdata_addString(position, "file", site.file != nullptr ? site.file : "",
                                     growCallback, this);
    }
    if (position != nullptr) {
        position = errdata_addInt(position, "line", site.line, growCallback, this);
    }
    if (position != nullptr && site.component != nullptr) {
        position = errdata_addString(position, "component", site.component, growCallback, this);
    }
    // A failed writer returns null and the later writers are skipped, so the data keeps the
    // members written so far; the code is already set, so the call still returns true.
    if (position == nullptr && complete != nullptr) {
        *complete = false;
    }
    return true;
}

bool Status::mergeCopy(const Status& other, bool* complete) noexcept {
    if (complete != nullptr) {
        *complete = true;
    }
    if (!setCode(other.code_)) {
        return false;
    }
    if (other.data_ != nullptr && setText(other.data_) == nullptr && complete != nullptr) {
        *complete = false;
    }
    return true;
}

bool Status::mergeMove(Status& other, bool* complete) noexcept {
    // A buffer changes hands only between statuses with the same manager, because the receiver
    // frees it through its own manager.
    if (other.manager_ != manager_) {
        return mergeCopy(other, complete);
    }
    if (complete != nullptr) {
        *complete = true;
    }
    if (!setCode(other.code_)) {
        return false;
    }
    // This status's data is freed only after setCode succeeded; a refused code leaves both
    // statuses untouched.
    if (data_ != nullptr) {
        manager_(*this, 0);
    }
    setBuffer(other.data_, other.capacity_);
    other.setBuffer(nullptr, 0);
    return true;
}

char* Status::appendPoint(std::int64_t extra) noexcept {
    // extra + 2 must fit in int32: 2147483645 + 2 = 2147483647.
    if (extra > 2147483645 || extra < 0) {
        return nullptr;
    }
    // The null check covers a manager that reports success without installing a buffer; the
    // closing brace is found again by parsing because the block may have moved.
    if (!manager_(*this, static_cast<std::int32_t>(extra + 2)) || data_ == nullptr) {
        return nullptr;
    }
    return errdata_findEnd(data_);
}

char* Status::growData(char* position) noexcept {
    if (data_ == nullptr || position == nullptr) {
        return nullptr;
    }
    // The offset is kept, not the pointer, because growth may move the text to a new block.
    const auto offset = position - data_;
    // Asking for capacity * 2 - 4 extra bytes means a request of capacity * 2 - 2, which exceeds
    // the capacity, so the default manager doubles: 512 grows to 1024.
    if (appendPoint(std::int64_t{capacity_} * 2 - 4) == nullptr) {
        return nullptr;
    }
    return data_ + offset;
}

char* Status::setText(const char* text) noexcept {
    if (text == nullptr) {
        text = "{}";
    }
    const std::size_t length = std::strlen(text);
    // The two extra bytes are the text's NUL and the sentinel that errdata_init writes in the last
    // byte.
    if (length > static_cast<std::size_t>(INT32_MAX) - 2) {
        return nullptr;
    }
    if (!manager_(*this, static_cast<std::int32_t>(length + 2)) || data_ == nullptr) {
        return nullptr;
    }
    return errdata_init(data_, static_cast<std::size_t>(capacity_), text);
}

char* Status::growCallback(void* context, char* position) noexcept {
    return static_cast<Status*>(context)->growData(position);
}

} // namespace qxerr
