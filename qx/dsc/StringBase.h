#pragma once

#include "qx/dsc/NumericCast.h"

#include <cstdint>
#include <type_traits>

namespace qx::dsc {

/// The library's string: a heap block of Char, always NUL-terminated, with 32-bit lengths.
/// Ordinary comparison ignores letter case. Every computed size is checked (OutOfRange, thrown
/// before any memory is touched); a failed allocation throws std::bad_alloc. OtherChar is the
/// character type of the counterpart string, reached through the locale's encoding; WideChar is
/// the wide character type. Only StringBase<wchar_t,char,wchar_t> (WString) and
/// StringBase<char,wchar_t,wchar_t> (NString) exist.
template <typename Char, typename OtherChar, typename WideChar> class StringBase {
public:
    using CharType = Char;
    using OtherString = StringBase<OtherChar, Char, WideChar>;

    /// "Not found" in results, "up to the end" in counts.
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;

    /// The empty string. Throws std::bad_alloc.
    StringBase();
    /// A copy whose capacity equals its length. Throws std::bad_alloc.
    StringBase(const StringBase& other);
    /// Takes other's block and leaves other empty with a fresh one-character block.
    /// Throws std::bad_alloc (other then unchanged).
    StringBase(StringBase&& other);
    /// The characters of text up to its first NUL; null gives the empty string.
    /// Throws OutOfRange when the length exceeds the limits, std::bad_alloc.
    StringBase(const Char* text);
    /// Exactly count characters from text, NULs included; a null text gives the empty string.
    /// Throws OutOfRange when count exceeds the limits, std::bad_alloc.
    StringBase(const Char* text, std::uint32_t count);
    /// The characters of [first, last). Throws OutOfRange for a reversed or too long range,
    /// std::bad_alloc.
    template <typename First, typename Last>
    requires(std::is_pointer_v<First>&& std::is_pointer_v<Last>&&
                 std::is_same_v<std::remove_cv_t<std::remove_pointer_t<First>>, Char>&&
                     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Last>>, Char>)
        StringBase(First first, Last last)
        : StringBase(static_cast<const Char*>(first),
                     NumericCast<std::uint32_t>(static_cast<const Char*>(last) -
                                                static_cast<const Char*>(first))) {}
    /// count copies of character. Throws OutOfRange when count exceeds the limits,
    /// std::bad_alloc.
    StringBase(std::uint32_t count, Char character);
    /// text (up to its first NUL) converted through the locale's encoding; null gives the empty
    /// string. Throws InvalidLocale when the conversion cannot be opened, OutOfRange,
    /// std::bad_alloc.
    explicit StringBase(const OtherChar* text);
    /// [first, last) converted through the locale's encoding. Throws as above; a reversed
    /// range is OutOfRange.
    StringBase(const OtherChar* first, const OtherChar* last);
    /// other converted through the locale's encoding. Throws as above.
    explicit StringBase(const OtherString& other);

    ~StringBase();

    /// Copies other's characters with the sizing rule of Assign. Throws std::bad_alloc.
    StringBase& operator=(const StringBase& other);
    /// Takes other's block; other is left a valid empty string (holding this string's old block,
    /// given back as far as the allocator allows).
    StringBase& operator=(StringBase&& other) noexcept;

    /// The first character; the characters are NUL-terminated.
    const Char* Data() const noexcept { return data_; }
    Char* Data() noexcept { return data_; }
    /// One past the last character (where the terminator is).
    const Char* End() const noexcept { return end_; }
    Char* End() noexcept { return end_; }
    /// The character at index; the index is not checked.
    const Char* At(std::uint32_t index) const noexcept { return data_ + index; }
    Char* At(std::uint32_t index) noexcept { return data_ + index; }
    /// The number of characters.
    std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(end_ - data_); }
    /// Whether the string has no characters.
    bool IsEmpty() const noexcept { return end_ == data_; }
    /// The number of characters the block holds before its terminator.
    std::uint32_t Capacity() const noexcept {
        return static_cast<std::uint32_t>(capacityEnd_ - data_);
    }

    /// Replaces the contents with count characters from source (null: the empty string). The
    /// block is resized to exactly count when it is too small or more than twice too large.
    /// The source may lie inside this string. Throws OutOfRange, std::bad_alloc (unchanged).
    void Assign(const Char* source, std::uint32_t count);
    /// As above with text up to its first NUL; null assigns the empty string.
    void Assign(const Char* text);
    /// Replaces the contents with count units of the other character type converted through the
    /// locale's encoding; null or 0 gives the empty string. Throws InvalidLocale, OutOfRange,
    /// std::bad_alloc; the string is unchanged after a throw.
    void Assign(const OtherChar* source, std::uint32_t count);
    /// As above with text up to its first NUL.
    void Assign(const OtherChar* text);

    /// Appends other's characters from position on, at most count of them (npos: all); a
    /// position at or past other's end appends nothing. other may be this string.
    /// Throws OutOfRange, std::bad_alloc (unchanged).
    void Append(const StringBase& other, std::uint32_t position = 0, std::uint32_t count = npos);
    /// Appends count characters from source; null appends nothing. The source may lie inside
    /// this string. Throws OutOfRange, std::bad_alloc (unchanged).
    void Append(const Char* source, std::uint32_t count);
    /// Appends text up to its first NUL; null appends nothing. Throws as above.
    void Append(const Char* text);
    /// Appends count copies of character. Throws as above.
    void Append(std::uint32_t count, Char character);
    /// Appends the two upper-case hexadecimal digits of byte, high nibble first.
    /// Throws as above.
    void AppendHexByte(std::uint8_t byte);

    /// The characters from position, at most count of them (npos: to the end; a range past the
    /// end is cut there). Throws OutOfRange when position exceeds the length or position + count
    /// overflows 32 bits, std::bad_alloc.
    StringBase SubString(std::uint32_t position, std::uint32_t count = npos) const;
    /// Index of the first character at or after position, or npos.
    std::uint32_t Find(Char character, std::uint32_t position = 0) const noexcept;
    /// Index of the first occurrence of text lying wholly at or after position, or npos; npos
    /// when position is at or past the end, else an empty text is found at position.
    std::uint32_t Find(const StringBase& text, std::uint32_t position = 0) const noexcept;
    /// The highest index not above position whose character occurs in set (up to its first
    /// NUL; null: the empty set), or npos. A position at or past the end starts at the last.
    std::uint32_t FindLastOf(const Char* set, std::uint32_t position = npos) const noexcept;
    /// As above with all characters of set.
    std::uint32_t FindLastOf(const StringBase& set, std::uint32_t position = npos) const noexcept;
    /// FindLastOf with the one-character set {character}.
    std::uint32_t ReverseFind(Char character, std::uint32_t position = npos) const noexcept;

    /// Compares ignoring letter case (towupper / toupper of the current locale): negative,
    /// 0 or positive; a proper prefix compares less by the length difference.
    std::int32_t Compare(const StringBase& other) const;
    /// As above against text up to its first NUL (also stops at a NUL inside this string);
    /// null compares as the empty string.
    std::int32_t Compare(const Char* text) const noexcept;
    /// Compares character codes exactly, otherwise as Compare.
    std::int32_t CompareExact(const StringBase& other) const;

    /// Case-insensitive equality.
    friend bool operator==(const StringBase& a, const StringBase& b) { return a.Compare(b) == 0; }
    /// Case-insensitive equality with a C string (null: the empty string).
    friend bool operator==(const StringBase& a, const Char* b) noexcept {
        return a.Compare(b) == 0;
    }
    /// Case-insensitive ordering.
    friend bool operator<(const StringBase& a, const StringBase& b) { return a.Compare(b) < 0; }
    /// A new string of exactly the combined length. Throws OutOfRange, std::bad_alloc.
    friend StringBase operator+(const StringBase& a, const StringBase& b) {
        return Concatenate(a, b);
    }

private:
    // A block with room for `length` characters and the terminator; its contents are unset.
    struct Uninitialised {};
    StringBase(Uninitialised, std::uint32_t length);

    static StringBase Concatenate(const StringBase& a, const StringBase& b);
    static std::int32_t CompareRanges(const Char* a, std::uint32_t aSize, const Char* b,
                                      std::uint32_t bSize, bool ignoreCase);
    void AppendRaw(const Char* source, std::uint32_t count);
    void Grow(std::uint32_t length);
    void TakeConverted(const OtherChar* first, const OtherChar* last);

    Char* data_ = nullptr;
    Char* end_ = nullptr;
    Char* capacityEnd_ = nullptr;
};

extern template class StringBase<wchar_t, char, wchar_t>;
extern template class StringBase<char, wchar_t, wchar_t>;

/// The wide string: 32-bit code points; paths and messages.
using WString = StringBase<wchar_t, char, wchar_t>;
/// The narrow string: bytes at the operating-system boundary and UTF-8 text.
using NString = StringBase<char, wchar_t, wchar_t>;

} // namespace qx::dsc
