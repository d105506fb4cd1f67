/*
 * Implements the string template. Each object owns one malloc'd block holding its characters and a
 * terminator, tracked by three pointers: start, end of contents and end of capacity. Sizes go
 * through SafeAdd and SafeByteSize before allocation, so a block's byte count always fits 32 bits.
 * The assign and append paths check sizes before touching the block, so a throw leaves the string
 * as it was. Appends grow through Grow, which doubles capacity where possible, while Assign
 * resizes to the exact length when the block is too small or more than twice too large.
 * Narrow/wide conversion fills a worst-case-sized block through the osdep functions, and a source
 * that points into the string's own block is detected and rebased across realloc.
 */
#include "qx/dsc/StringBase.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/SafeInteger.h"
#include "qx/dsc/osdep/IConv.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <new>
#include <utility>

namespace qx::dsc {

namespace {

// The byte side of the locale conversions: iconv's name for the current LC_CTYPE character set.
constexpr const char* kLocaleCodeSet = "";

// Largest block, in bytes, that Grow may request for a doubled capacity; anything larger falls
// back to the exact size.
constexpr std::uint64_t kMaxBlockBytes = 0xFFFFFFFFu;

std::size_t CStringLength(const char* text) {
    return std::strlen(text);
}

std::size_t CStringLength(const wchar_t* text) {
    return std::wcslen(text);
}

// Bytes of a block for `capacity` characters and the terminator; OutOfRange beyond 32 bits.
template <typename Char> std::uint32_t BlockBytes(std::uint32_t capacity) {
    // Computes (capacity + 1) × sizeof(Char) and throws OutOfRange before any allocation. For a
    // 4-byte wchar_t, capacity 5 gives 24 bytes, while 0x40000000 would need 0x100000004 bytes and
    // throws.
    return SafeByteSize(SafeAdd(capacity, 1), sizeof(Char));
}

// Uses malloc so the block can later be resized with realloc and released with free in the
// destructor; a null result becomes std::bad_alloc.
template <typename Char> Char* AllocateBlock(std::uint32_t capacity) {
    auto* block = static_cast<Char*>(std::malloc(BlockBytes<Char>(capacity)));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Whether p points into [first, last]; std::less gives a total order over unrelated pointers.
template <typename Char> bool PointsInto(const Char* p, const Char* first, const Char* last) {
    // last is inclusive, so a pointer equal to capacityEnd_ (the terminator slot of a full block)
    // counts as inside.
    return !std::less<const Char*>()(p, first) && !std::less<const Char*>()(last, p);
}

// Case mapping of one character as comparisons see it, as a signed value to subtract.
std::int64_t UpperCase(char c) {
    // toupper takes the byte as unsigned char (anything else but EOF is undefined); the result is
    // then read back as a signed char so bytes above 0x7F keep ordering below ASCII.
    return static_cast<signed char>(std::toupper(static_cast<unsigned char>(c)));
}

// towupper's result is read as unsigned 32 bits, so every wide character maps to a non-negative
// value.
std::int64_t UpperCase(wchar_t c) {
    return static_cast<std::uint32_t>(std::towupper(static_cast<std::wint_t>(c)));
}

// Counterpart of UpperCase without folding: bytes go through signed char and wide characters
// through unsigned 32 bits, so exact and folded comparisons use the same scale.
template <typename Char> std::int64_t Exact(Char c) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<signed char>(c);
    } else {
        return static_cast<std::uint32_t>(c);
    }
}

// The result at the first differing pair: bytes give their difference, wide characters a sign.
template <typename Char> std::int32_t Difference(std::int64_t a, std::int64_t b) {
    if constexpr (sizeof(Char) == 1) {
        return static_cast<std::int32_t>(a - b);
    } else {
        // Two wide values can lie up to 0xFFFFFFFF apart, which does not fit a 32-bit difference,
        // so only the sign is returned.
        return a < b ? -1 : 1;
    }
}

} // namespace

// The default, copy, pointer and fill constructors delegate here. Capacity equals length, and the
// terminator is written at once, so the object is a valid string before callers fill it.
template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(Uninitialised, std::uint32_t length) {
    data_ = AllocateBlock<Char>(length);
    end_ = data_ + length;
    capacityEnd_ = end_;
    *end_ = Char{};
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase() : StringBase(Uninitialised{}, 0) {}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const StringBase& other)
    : StringBase(other.data_, other.Size()) {}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(StringBase&& other) {
    // The replacement block is allocated before anything is taken, so std::bad_alloc leaves other
    // untouched, and other never ends up with a null data_.
    Char* fresh = AllocateBlock<Char>(0);
    *fresh = Char{};
    data_ = std::exchange(other.data_, fresh);
    end_ = std::exchange(other.end_, fresh);
    capacityEnd_ = std::exchange(other.capacityEnd_, fresh);
}

// A strlen/wcslen length beyond 32 bits makes NumericCast throw OutOfRange before anything is
// allocated.
template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const Char* text)
    : StringBase(text, text == nullptr ? 0 : NumericCast<std::uint32_t>(CStringLength(text))) {}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const Char* text, std::uint32_t count)
    : StringBase(Uninitialised{}, text == nullptr ? 0 : count) {
    // A null text has already forced a zero-length block whatever count says; with count 0 the
    // copy is skipped.
    if (text != nullptr && count != 0) {
        std::memcpy(data_, text, std::size_t{count} * sizeof(Char));
    }
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(std::uint32_t count, Char character)
    : StringBase(Uninitialised{}, count) {
    std::fill(data_, end_, character);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const OtherChar* text) {
    // A null text becomes the (nullptr, nullptr) range, which TakeConverted treats as empty.
    const OtherChar* last = text == nullptr ? nullptr : text + CStringLength(text);
    TakeConverted(text, last);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const OtherChar* first, const OtherChar* last) {
    TakeConverted(first, last);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::StringBase(const OtherString& other) {
    TakeConverted(other.Data(), other.End());
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>::~StringBase() {
    // Every constructor that completes leaves data_ pointing at a malloc'd block, so free always
    // has one to release.
    std::free(data_);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>&
StringBase<Char, OtherChar, WideChar>::operator=(const StringBase& other) {
    // Assign returns early when source == data_ and the counts match, which makes self-assignment
    // a no-op.
    Assign(other.data_, other.Size());
    return *this;
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>&
StringBase<Char, OtherChar, WideChar>::operator=(StringBase&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // After the swaps, other holds this string's old block; it is emptied and, if it had spare
    // capacity, shrunk to hold only the terminator.
    std::swap(data_, other.data_);
    std::swap(end_, other.end_);
    std::swap(capacityEnd_, other.capacityEnd_);
    other.end_ = other.data_;
    *other.end_ = Char{};
    // Shrinking cannot really fail, and if it does the larger block is still a valid one.
    if (other.capacityEnd_ != other.data_) {
        // realloc to one Char leaves room for the terminator alone, so capacity becomes 0. A null
        // result leaves other's block and capacity as they were.
        if (void* block = std::realloc(other.data_, sizeof(Char))) {
            other.data_ = static_cast<Char*>(block);
            other.end_ = other.data_;
            other.capacityEnd_ = other.data_;
        }
    }
    return *this;
}

// Builds this string's first block from a conversion of [first, last) through the locale.
template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::TakeConverted(const OtherChar* first,
                                                          const OtherChar* last) {
    // Two null pointers mean an empty source. A reversed range gives a negative difference, which
    // NumericCast rejects with OutOfRange before anything is allocated.
    const std::uint32_t count =
        (first == nullptr && last == nullptr) ? 0 : NumericCast<std::uint32_t>(last - first);
    // No encoding yields more wide characters than bytes; the narrow side needs at most 4 bytes
    // per wide character.
    const std::uint32_t capacity = std::is_same_v<Char, WideChar> ? count : SafeMultiply(count, 4);
    Char* block = AllocateBlock<Char>(capacity);
    // cursor starts at the capacity end and is handed to the conversion with block. Afterwards the
    // code treats it as the end of the converted characters and writes the terminator there.
    Char* cursor = block + capacity;
    if (count != 0) {
        try {
            if constexpr (std::is_same_v<Char, WideChar>) {
                osdep::NarrowToWide(first, last, kLocaleCodeSet, block, cursor);
            } else {
                osdep::WideToNarrow(first, last, kLocaleCodeSet, block, cursor);
            }
        } catch (...) {
            // The block is not yet in data_, and a constructor that throws runs no destructor, so
            // the block is freed here before rethrowing.
            std::free(block);
            throw;
        }
    } else {
        cursor = block;
    }
    *cursor = Char{};
    data_ = block;
    end_ = cursor;
    capacityEnd_ = block + capacity;
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Assign(const Char* source, std::uint32_t count) {
    if (source == nullptr) {
        count = 0;
    }
    const std::uint32_t size = Size();
    // Assigning the string's own contents at its own length changes nothing; this also covers copy
    // self-assignment.
    if (source == data_ && count == size) {
        return;
    }
    // Computed before anything changes, so a count too large for a block throws OutOfRange and
    // leaves the string intact.
    const std::uint32_t bytes = BlockBytes<Char>(count);
    const std::uint32_t capacity = Capacity();
    const bool tooSmall = count > capacity;
    // Example: capacity 100 with count 40 is tooLarge (100 > 80) and shrinks to exactly 40, while
    // count 60 keeps the block. The 64-bit arithmetic keeps 2 × count from wrapping.
    const bool tooLarge = std::uint64_t{capacity} > 2 * std::uint64_t{count};
    if (source != nullptr && PointsInto(source, data_, capacityEnd_)) {
        // Part of this very string: it must lie within the contents, and is moved to the front
        // before the block can move or shrink.
        if (std::uint64_t{static_cast<std::uint32_t>(source - data_)} + count > size) {
            // Example: size 5 with the source at offset 3 and count 4 reaches 7 > 5, so this
            // throws before any character moves.
            QX_THROW(exception::OutOfRange);
        }
        // memmove is used because source and the front of the block overlap whenever the offset is
        // below count.
        std::memmove(data_, source, std::size_t{count} * sizeof(Char));
        end_ = data_ + count;
        *end_ = Char{};
        if (tooLarge) {
            // Keep the larger block if the allocator cannot shrink it; it stays valid.
            if (void* block = std::realloc(data_, bytes)) {
                data_ = static_cast<Char*>(block);
                end_ = data_ + count;
                capacityEnd_ = end_;
            }
        }
        return;
    }
    if (tooSmall || tooLarge) {
        // On failure realloc leaves data_ valid and unchanged, so a failed growth throws
        // std::bad_alloc with the old contents intact.
        void* block = std::realloc(data_, bytes);
        if (block == nullptr) {
            if (tooSmall) {
                throw std::bad_alloc();
            }
            // A failed shrink leaves the larger block, which can still take the contents.
        } else {
            data_ = static_cast<Char*>(block);
            // Capacity is now exactly count; end_ and the terminator are set below, after the
            // copy.
            capacityEnd_ = data_ + count;
        }
    }
    if (count != 0) {
        std::memcpy(data_, source, std::size_t{count} * sizeof(Char));
    }
    end_ = data_ + count;
    *end_ = Char{};
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Assign(const Char* text) {
    Assign(text, text == nullptr ? 0 : NumericCast<std::uint32_t>(CStringLength(text)));
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Assign(const OtherChar* source, std::uint32_t count) {
    if (source == nullptr) {
        count = 0;
    }
    // Converts into a temporary and then move-assigns it, so a throwing conversion leaves this
    // string unchanged. The old block passes to converted and is freed when it leaves scope.
    StringBase converted(source, source == nullptr ? nullptr : source + count);
    *this = std::move(converted);
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Assign(const OtherChar* text) {
    StringBase converted(text);
    *this = std::move(converted);
}

// Reallocates for `length` characters: twice that when it can be described, else exactly.
template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Grow(std::uint32_t length) {
    // size is saved because realloc may move the block; end_ is rebuilt from it, and callers set
    // the new end themselves.
    const std::uint32_t size = Size();
    const std::uint64_t doubled = 2 * std::uint64_t{length};
    void* block = nullptr;
    std::uint64_t capacity = 0;
    // Example: for char, length 100 asks for 201 bytes (capacity 200). For wchar_t, length
    // 0x20000000 would need 0x40000001 × 4 bytes, which exceeds the limit, so only the exact
    // 0x80000004-byte block is requested.
    if (length <= 0x7FFFFFFFu && (doubled + 1) * sizeof(Char) <= kMaxBlockBytes) {
        block = std::realloc(data_, (doubled + 1) * sizeof(Char));
        capacity = doubled;
    }
    // A failed doubled realloc leaves data_ intact, so the exact-size request reuses the same
    // block; only a failure there throws.
    if (block == nullptr) {
        block = std::realloc(data_, BlockBytes<Char>(length));
        capacity = length;
        if (block == nullptr) {
            throw std::bad_alloc();
        }
    }
    data_ = static_cast<Char*>(block);
    end_ = data_ + size;
    capacityEnd_ = data_ + capacity;
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::AppendRaw(const Char* source, std::uint32_t count) {
    if (source == nullptr || count == 0) {
        return;
    }
    const std::uint32_t size = Size();
    const std::uint32_t length = SafeAdd(size, count);
    // Called only to validate the byte size: OutOfRange is raised here, before the block is
    // touched, and the returned value is discarded.
    BlockBytes<Char>(length);
    // A source inside this string moves with the block; it must lie within the contents.
    const bool inside = PointsInto(source, data_, capacityEnd_);
    // The offset is kept because Grow's realloc may move the block; source is rebuilt from it at
    // the new address.
    const std::uint32_t offset = inside ? static_cast<std::uint32_t>(source - data_) : 0;
    // A source in the spare capacity past the contents also fails: size 5, offset 3 and count 4
    // give 7 > 5.
    if (inside && std::uint64_t{offset} + count > size) {
        QX_THROW(exception::OutOfRange);
    }
    if (length > Capacity()) {
        Grow(length);
    }
    if (inside) {
        source = data_ + offset;
    }
    // The destination starts at the old end, and an inside source ends at or before it, so the
    // source is copied intact.
    std::memmove(data_ + size, source, std::size_t{count} * sizeof(Char));
    end_ = data_ + length;
    *end_ = Char{};
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Append(const StringBase& other, std::uint32_t position,
                                                   std::uint32_t count) {
    const std::uint32_t size = other.Size();
    // Example: other "abcdef" at position 2 with npos appends min(npos, 4) = 4 characters, "cdef";
    // position 6 appends nothing. When other is this string, AppendRaw detects the inside source.
    if (position >= size) {
        return;
    }
    AppendRaw(other.data_ + position, std::min(count, size - position));
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Append(const Char* source, std::uint32_t count) {
    AppendRaw(source, count);
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Append(const Char* text) {
    if (text != nullptr) {
        AppendRaw(text, NumericCast<std::uint32_t>(CStringLength(text)));
    }
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::Append(std::uint32_t count, Char character) {
    if (count == 0) {
        return;
    }
    const std::uint32_t size = Size();
    const std::uint32_t length = SafeAdd(size, count);
    // Validates the byte size only, so OutOfRange is thrown before anything changes.
    BlockBytes<Char>(length);
    if (length > Capacity()) {
        Grow(length);
    }
    std::fill(data_ + size, data_ + length, character);
    end_ = data_ + length;
    *end_ = Char{};
}

template <typename Char, typename OtherChar, typename WideChar>
void StringBase<Char, OtherChar, WideChar>::AppendHexByte(std::uint8_t byte) {
    // Example: byte 0x3C gives '3' then 'C'. Each digit is widened to Char, so one table serves
    // both instantiations.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const Char digits[2] = {static_cast<Char>(kDigits[byte >> 4]),
                            static_cast<Char>(kDigits[byte & 0x0F])};
    AppendRaw(digits, 2);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>
StringBase<Char, OtherChar, WideChar>::SubString(std::uint32_t position,
                                                 std::uint32_t count) const {
    const std::uint32_t size = Size();
    if (count != npos) {
        // Throws OutOfRange when position + count overflows 32 bits, unless count is npos; the sum
        // itself is not used.
        SafeAdd(position, count);
    }
    if (position > size) {
        QX_THROW(exception::OutOfRange);
    }
    // Example: size 5, position 2 and count 10 give min(10, 3) = 3 characters; position 5 gives
    // the empty string.
    return StringBase(data_ + position, std::min(count, size - position));
}

template <typename Char, typename OtherChar, typename WideChar>
std::uint32_t StringBase<Char, OtherChar, WideChar>::Find(Char character,
                                                          std::uint32_t position) const noexcept {
    const std::uint32_t size = Size();
    // A position at or past the end skips the loop and yields npos.
    for (std::uint32_t i = position; i < size; ++i) {
        if (data_[i] == character) {
            return i;
        }
    }
    return npos;
}

template <typename Char, typename OtherChar, typename WideChar>
std::uint32_t StringBase<Char, OtherChar, WideChar>::Find(const StringBase& text,
                                                          std::uint32_t position) const noexcept {
    const std::uint32_t size = Size();
    const std::uint32_t textSize = text.Size();
    // The textSize > size test keeps size - textSize from wrapping below zero. The loop also never
    // runs when position leaves too little room. An empty text matches at position, since
    // std::equal over no characters is true.
    if (position >= size || textSize > size) {
        return npos;
    }
    for (std::uint32_t i = position; i <= size - textSize; ++i) {
        if (std::equal(text.data_, text.end_, data_ + i)) {
            return i;
        }
    }
    return npos;
}

template <typename Char, typename OtherChar, typename WideChar>
std::uint32_t
StringBase<Char, OtherChar, WideChar>::FindLastOf(const Char* set,
                                                  std::uint32_t position) const noexcept {
    if (set == nullptr) {
        return npos;
    }
    const Char* setEnd = set;
    while (*setEnd != Char{}) {
        ++setEnd;
    }
    const std::uint32_t size = Size();
    if (size == 0 || set == setEnd) {
        return npos;
    }
    // Walks down from min(position, size - 1) and tests i == 0 after the check, so index 0 is
    // examined and the unsigned counter never wraps. Example: "a/b/c" with set "/" starts at index
    // 4 and returns 3.
    for (std::uint32_t i = std::min(position, size - 1);; --i) {
        if (std::find(set, setEnd, data_[i]) != setEnd) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename Char, typename OtherChar, typename WideChar>
std::uint32_t
StringBase<Char, OtherChar, WideChar>::FindLastOf(const StringBase& set,
                                                  std::uint32_t position) const noexcept {
    const std::uint32_t size = Size();
    if (size == 0 || set.IsEmpty()) {
        return npos;
    }
    for (std::uint32_t i = std::min(position, size - 1);; --i) {
        if (std::find(set.data_, set.end_, data_[i]) != set.end_) {
            return i;
        }
        if (i == 0) {
            return npos;
        }
    }
}

template <typename Char, typename OtherChar, typename WideChar>
std::uint32_t
StringBase<Char, OtherChar, WideChar>::ReverseFind(Char character,
                                                   std::uint32_t position) const noexcept {
    const Char set[2] = {character, Char{}};
    if (character == Char{}) {
        // The C-string set cannot hold a NUL; search for it with a one-character string.
        return FindLastOf(StringBase(set, 1), position);
    }
    return FindLastOf(set, position);
}

template <typename Char, typename OtherChar, typename WideChar>
std::int32_t StringBase<Char, OtherChar, WideChar>::CompareRanges(
    const Char* a, std::uint32_t aSize, const Char* b, std::uint32_t bSize, bool ignoreCase) {
    // Only the common prefix is compared. When it matches, the length difference decides: "ab"
    // against "abcd" gives -2. That difference is formed in 64 bits, and if it does not fit 32
    // bits NumericCast throws OutOfRange, which is why the comparisons built on this are not
    // noexcept.
    const std::uint32_t common = std::min(aSize, bSize);
    for (std::uint32_t i = 0; i < common; ++i) {
        const std::int64_t ca = ignoreCase ? UpperCase(a[i]) : Exact(a[i]);
        const std::int64_t cb = ignoreCase ? UpperCase(b[i]) : Exact(b[i]);
        if (ca != cb) {
            // Example with case folding for bytes: "abc" against "ABD" reaches 'C' (0x43) and 'D'
            // (0x44) and returns -1.
            return Difference<Char>(ca, cb);
        }
    }
    return NumericCast<std::int32_t>(std::int64_t{aSize} - std::int64_t{bSize});
}

template <typename Char, typename OtherChar, typename WideChar>
std::int32_t StringBase<Char, OtherChar, WideChar>::Compare(const StringBase& other) const {
    return CompareRanges(data_, Size(), other.data_, other.Size(), true);
}

template <typename Char, typename OtherChar, typename WideChar>
std::int32_t StringBase<Char, OtherChar, WideChar>::Compare(const Char* text) const noexcept {
    static constexpr Char kEmpty[1] = {};
    if (text == nullptr) {
        text = kEmpty;
    }
    // The terminator at end_ stops the walk at this string's end.
    for (const Char* p = data_;; ++p, ++text) {
        // The terminators are compared as well, so a prefix yields the difference at the shorter
        // end: for bytes, "ab" against "abc" gives 0 - 'C' = -67.
        const std::int64_t ca = UpperCase(*p);
        const std::int64_t cb = UpperCase(*text);
        if (ca != cb) {
            return Difference<Char>(ca, cb);
        }
        // Reaching here the folded characters are equal, so the walk ends at the first NUL on
        // either side with a result of 0.
        if (*p == Char{} || *text == Char{}) {
            return 0;
        }
    }
}

template <typename Char, typename OtherChar, typename WideChar>
std::int32_t StringBase<Char, OtherChar, WideChar>::CompareExact(const StringBase& other) const {
    return CompareRanges(data_, Size(), other.data_, other.Size(), false);
}

template <typename Char, typename OtherChar, typename WideChar>
StringBase<Char, OtherChar, WideChar>
StringBase<Char, OtherChar, WideChar>::Concatenate(const StringBase& a, const StringBase& b) {
    const std::uint32_t aSize = a.Size();
    const std::uint32_t bSize = b.Size();
    // The Uninitialised constructor has already written the terminator at aSize + bSize, so only
    // the two copies remain; a sum past 32 bits throws OutOfRange from SafeAdd.
    StringBase result(Uninitialised{}, SafeAdd(aSize, bSize));
    std::memcpy(result.data_, a.data_, std::size_t{aSize} * sizeof(Char));
    std::memcpy(result.data_ + aSize, b.data_, std::size_t{bSize} * sizeof(Char));
    return result;
}

// The member definitions live only in this file, so these two explicit instantiations (WString and
// NString) are the ones the header's extern template declarations refer to.
template class StringBase<wchar_t, char, wchar_t>;
template class StringBase<char, wchar_t, wchar_t>;

} // namespace qx::dsc
