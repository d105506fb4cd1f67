#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <vector>

namespace qx::dsc {

/// Whether adjacent delimiters, and one at the end, produce empty tokens.
enum class EmptyTokens { Skip, Keep };

/// Splits a text at single delimiter characters, with no quoting or escapes. With
/// EmptyTokens::Skip (the default) the tokens are exactly the maximal runs of non-delimiters;
/// with EmptyTokens::Keep every delimiter ends one token. Instantiated for WString and NString.
template <typename String> class Tokenizer {
public:
    using Char = typename String::CharType;

    /// Copies `text` and the delimiter set; throws OutOfRange when the text is longer than a
    /// signed 32-bit length, std::bad_alloc.
    Tokenizer(const String& text, const String& delimiters,
              EmptyTokens emptyTokens = EmptyTokens::Skip)
        : text_(text), delimiters_(delimiters), position_(0),
          length_(NumericCast<std::int32_t>(text.Size())),
          keepEmpty_(emptyTokens == EmptyTokens::Keep) {
        SkipDelimiters();
    }
    virtual ~Tokenizer() = default;

    /// All tokens from the current position on, in order; the tokenizer is then exhausted.
    /// Throws std::bad_alloc.
    std::vector<String> Split() {
        std::vector<String> tokens;
        const auto length = static_cast<std::uint32_t>(length_);
        // With empty tokens kept, a text ending in a delimiter still yields its empty last token.
        while (keepEmpty_ ? position_ <= length : position_ < length) {
            std::uint32_t end = position_;
            while (end < length && !IsDelimiter(*text_.At(end))) {
                ++end;
            }
            tokens.emplace_back(text_.At(position_), end - position_);
            position_ = end + 1;
            SkipDelimiters();
        }
        return tokens;
    }

private:
    bool IsDelimiter(Char character) const noexcept {
        return delimiters_.Find(character) != String::npos;
    }
    void SkipDelimiters() noexcept {
        if (keepEmpty_) {
            return;
        }
        const auto length = static_cast<std::uint32_t>(length_);
        while (position_ < length && IsDelimiter(*text_.At(position_))) {
            ++position_;
        }
    }

    String text_;
    String delimiters_;
    std::uint32_t position_;
    std::int32_t length_;
    bool keepEmpty_;
};

extern template class Tokenizer<WString>;
extern template class Tokenizer<NString>;

} // namespace qx::dsc
