/*
 * Writes and reads the backup manifest. ManifestWriter turns records into escaped, blank-separated
 * lines through a caller's write function. ManifestParser rebuilds a Manifest from text fed in
 * pieces and checks each line as it completes. It tracks the line count, the record count for the
 * end line and the index of the last store item, so that each entry is checked against the store
 * before it. ReadArchiveManifest streams an archive member into the parser under a byte bound.
 */
#include "app/Manifest.h"

#include "qx/dsc/osdep/ZipArchive.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// No store item before the entries that follow.
constexpr std::size_t kNoStore = static_cast<std::size_t>(-1);

// The keywords are distinct, so the parser's scan matches at most one, and each keyword is
// compared whole.
constexpr std::array<std::pair<ManifestRecord::Kind, std::string_view>, 6> kKinds{{
    {ManifestRecord::Kind::Store, "store"},
    {ManifestRecord::Kind::File, "file"},
    {ManifestRecord::Kind::Link, "link"},
    {ManifestRecord::Kind::StoreDirectory, "store-dir"},
    {ManifestRecord::Kind::StoreFile, "store-file"},
    {ManifestRecord::Kind::StoreLink, "store-link"},
}};

bool IsLinkKind(ManifestRecord::Kind kind) {
    return kind == ManifestRecord::Kind::Link || kind == ManifestRecord::Kind::StoreLink;
}

// The file-type bits the kind stands for.
bool ModeFitsKind(std::uint32_t mode, ManifestRecord::Kind kind) {
    // Masks the st_mode type bits: a regular file 0100644 gives 0100000, which fits only File and
    // StoreFile.
    const std::uint32_t type = mode & 0170000u;
    switch (kind) {
    case ManifestRecord::Kind::Store:
    case ManifestRecord::Kind::StoreDirectory:
        return type == 0040000u;
    case ManifestRecord::Kind::File:
    case ManifestRecord::Kind::StoreFile:
        return type == 0100000u;
    case ManifestRecord::Kind::Link:
    case ManifestRecord::Kind::StoreLink:
        return type == 0120000u;
    }
    return false;
}

[[noreturn]] void Fail(std::size_t line, std::string_view what) {
    throw ManifestError("manifest line " + std::to_string(line) + ": " + std::string(what));
}

// The extra checks refuse empty text, any sign, leftover bytes and out-of-range values, so "12x",
// "-3" and "" all fail.
template <typename Number> Number ParseNumber(std::string_view text, int base, std::size_t line) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        text[0] == '+' || text[0] == '-') {
        Fail(line, "a malformed number");
    }
    return value;
}

// Strictly longer than the prefix: an entry must name something below its store, never the store
// itself.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Root needs at least two bytes, so "/" alone is refused; Relative refuses empty text and a
// leading '/'.
bool IsPlainPath(std::string_view path, PathStart start, TrailingSlash slash) {
    if (start == PathStart::Root) {
        if (path.size() < 2 || path[0] != '/') {
            return false;
        }
        path.remove_prefix(1);
    } else if (path.empty() || path[0] == '/') {
        return false;
    }
    // Only one trailing "/" is dropped: "a//" becomes "a/", whose last component is empty and is
    // refused.
    if (slash == TrailingSlash::Allowed && path.back() == '/') {
        path.remove_suffix(1);
    }
    while (true) {
        const std::size_t slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

std::string EscapeManifestField(std::string_view bytes) {
    std::string escaped;
    escaped.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Blanks, line ends, DEL, bytes from 0x80 up and the backslash are escaped, so no field
        // holds the separators the parser splits on.
        if (byte > ' ' && byte < 0x7f && byte != '\\') {
            escaped.push_back(c);
        } else {
            escaped.append({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]});
        }
    }
    return escaped;
}

std::string UnescapeManifestField(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            bytes.push_back(field[i]);
            continue;
        }
        unsigned value = 0;
        // An escape needs four bytes: a backslash, 'x' and two hex digits, so i + 3 must fall
        // inside the field.
        if (i + 3 >= field.size() || field[i + 1] != 'x') {
            throw ManifestError("a malformed escape");
        }
        for (std::size_t k = i + 2; k < i + 4; ++k) {
            const char digit = field[k];
            value <<= 4;
            if (digit >= '0' && digit <= '9') {
                value |= static_cast<unsigned>(digit - '0');
            } else if (digit >= 'a' && digit <= 'f') {
                value |= static_cast<unsigned>(digit - 'a' + 10);
            } else {
                throw ManifestError("a malformed escape");
            }
        }
        bytes.push_back(static_cast<char>(value));
        // Together with the loop's increment, this moves past all four bytes of the escape.
        i += 3;
    }
    return bytes;
}

std::string_view ManifestKindName(ManifestRecord::Kind kind) {
    for (const auto& [known, name] : kKinds) {
        if (known == kind) {
            return name;
        }
    }
    return "?";
}

ManifestWriter::ManifestWriter(std::function<void(std::string_view)> write)
    : write_(std::move(write)) {
    write_(std::string(kManifestHeader) + "\n");
}

// Counted like any record, because the parser's end-line check includes services.
void ManifestWriter::AddService(std::string_view unit) {
    line_ = "service " + EscapeManifestField(unit) + "\n";
    write_(line_);
    ++records_;
}

// line_ keeps its capacity across calls; fields follow the header's order, and each number is
// followed by one blank.
void ManifestWriter::Add(const ManifestRecord& record) {
    char number[32];
    auto append = [&](auto value, int base) {
        const auto result = std::to_chars(number, number + sizeof number, value, base);
        line_.append(number, result.ptr);
        line_.push_back(' ');
    };
    line_.assign(ManifestKindName(record.kind));
    line_.push_back(' ');
    append(record.mode, 8);
    append(record.uid, 10);
    append(record.gid, 10);
    // Seconds may be negative and are written with their sign; the parser strips that sign before
    // calling ParseNumber.
    const auto seconds = std::to_chars(number, number + sizeof number, record.mtimeSeconds);
    line_.append(number, seconds.ptr);
    line_.push_back('.');
    std::string nanoseconds = std::to_string(record.mtimeNanoseconds);
    // Left-pads the nanoseconds to nine digits: 5000 becomes "000005000", the exact width the
    // parser requires.
    line_.append(9 - std::min<std::size_t>(9, nanoseconds.size()), '0');
    line_.append(nanoseconds);
    line_.push_back(' ');
    append(record.size, 10);
    line_.append(EscapeManifestField(record.member));
    line_.push_back(' ');
    line_.append(EscapeManifestField(record.original));
    if (IsLinkKind(record.kind)) {
        line_.push_back(' ');
        line_.append(EscapeManifestField(record.target));
    }
    line_.push_back('\n');
    write_(line_);
    ++records_;
}

void ManifestWriter::Finish() {
    write_("end " + std::to_string(records_) + "\n");
}

std::size_t Manifest::ItemCount() const noexcept {
    std::size_t count = 0;
    for (const ManifestRecord& record : records) {
        count += record.IsItem() ? 1 : 0;
    }
    return count;
}

ManifestParser::ManifestParser() = default;

// A line that lies wholly inside `piece` is parsed in place; only a line split across pieces is
// gathered in partial_, which is cleared after that line is parsed.
void ManifestParser::Feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t newline = piece.find('\n');
        if (newline == std::string_view::npos) {
            partial_.append(piece);
            return;
        }
        if (partial_.empty()) {
            Line(piece.substr(0, newline));
        } else {
            partial_.append(piece.substr(0, newline));
            Line(partial_);
            partial_.clear();
        }
        piece.remove_prefix(newline + 1);
    }
}

// Leftover text without a newline counts as the next line; without an end line the manifest is
// incomplete.
Manifest ManifestParser::Finish() {
    if (!partial_.empty()) {
        Fail(lineNumber_ + 1, "the last line has no line end");
    }
    if (!ended_) {
        Fail(lineNumber_, "the manifest is incomplete (no end line)");
    }
    return std::move(manifest_);
}

void ManifestParser::Line(std::string_view line) {
    ++lineNumber_;
    const std::size_t lineNumber = lineNumber_;
    Manifest& manifest = manifest_;
    std::vector<std::string_view>& fields = fields_;
    // A header that starts with the known prefix but carries another version gets its own message.
    if (lineNumber == 1) {
        if (line != kManifestHeader) {
            Fail(lineNumber, StartsWith(line, "resetqxconfig-manifest ")
                                 ? "a manifest version this program does not know"
                                 : "not a manifest");
        }
        return;
    }
    // Anything after the end line fails, including an empty line from a doubled final newline.
    if (ended_) {
        Fail(lineNumber, "text after the end line");
    }
    // Splitting always yields at least one field, so fields[0] exists; an empty line gives one
    // empty field and fails as an unknown record.
    fields.clear();
    for (std::string_view rest = line;;) {
        const std::size_t blank = rest.find(' ');
        fields.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(blank + 1);
    }
    if (fields[0] == "end") {
        if (fields.size() != 2 ||
            ParseNumber<std::uint64_t>(fields[1], 10, lineNumber) != records_) {
            Fail(lineNumber, "the end line does not match the records");
        }
        ended_ = true;
        return;
    }
    ++records_;
    if (fields[0] == "service") {
        // A service line is allowed only before the first entry record, and it takes exactly one
        // field.
        if (fields.size() != 2 || !manifest.records.empty()) {
            Fail(lineNumber, "a malformed service line");
        }
        manifest.services.push_back(UnescapeManifestField(fields[1]));
        return;
    }
    ManifestRecord record;
    bool known = false;
    for (const auto& [kind, name] : kKinds) {
        if (fields[0] == name) {
            record.kind = kind;
            known = true;
        }
    }
    if (!known) {
        Fail(lineNumber, "an unknown record");
    }
    // Link kinds take nine fields and the rest take eight; doubled blanks add empty fields and
    // fail this count.
    if (fields.size() != (IsLinkKind(record.kind) ? 9u : 8u)) {
        Fail(lineNumber, "the wrong number of fields");
    }
    record.mode = ParseNumber<std::uint32_t>(fields[1], 8, lineNumber);
    record.uid = ParseNumber<std::uint32_t>(fields[2], 10, lineNumber);
    record.gid = ParseNumber<std::uint32_t>(fields[3], 10, lineNumber);
    // The time needs a dot followed by exactly nine digits, e.g. "12.000000500"; a shorter
    // fraction is refused.
    const std::size_t dot = fields[4].find('.');
    if (dot == std::string_view::npos || fields[4].size() - dot - 1 != 9) {
        Fail(lineNumber, "a malformed time");
    }
    // ParseNumber refuses signs, so a negative time has its '-' stripped and the magnitude
    // negated: "-5.000000000" gives -5.
    if (fields[4][0] == '-') {
        record.mtimeSeconds =
            -ParseNumber<std::int64_t>(fields[4].substr(1, dot - 1), 10, lineNumber);
    } else {
        record.mtimeSeconds = ParseNumber<std::int64_t>(fields[4].substr(0, dot), 10, lineNumber);
    }
    record.mtimeNanoseconds = ParseNumber<std::uint32_t>(fields[4].substr(dot + 1), 10, lineNumber);
    record.size = ParseNumber<std::uint64_t>(fields[5], 10, lineNumber);
    // Unescape errors carry no line number, so they are rethrown through Fail to add one.
    try {
        record.member = UnescapeManifestField(fields[6]);
        record.original = UnescapeManifestField(fields[7]);
        if (IsLinkKind(record.kind)) {
            record.target = UnescapeManifestField(fields[8]);
        }
    } catch (const ManifestError& error) {
        Fail(lineNumber, error.what());
    }
    if (!ModeFitsKind(record.mode, record.kind)) {
        Fail(lineNumber, "the mode does not fit the kind");
    }
    const bool directory = record.kind == ManifestRecord::Kind::Store ||
                           record.kind == ManifestRecord::Kind::StoreDirectory;
    // IsPlainPath runs first, so member is non-empty when back() is read; only directories end in
    // "/", and no record may use the manifest's own member name.
    if (!IsPlainPath(record.original, PathStart::Root, TrailingSlash::Refused) ||
        !IsPlainPath(record.member, PathStart::Relative,
                     directory ? TrailingSlash::Allowed : TrailingSlash::Refused) ||
        directory != (record.member.back() == '/') ||
        record.member == std::string_view(kManifestMember)) {
        Fail(lineNumber, "a path that is not plain");
    }
    // The target must be non-empty, and its length must equal SIZE.
    if (IsLinkKind(record.kind) && (record.target.empty() || record.target.size() != record.size)) {
        Fail(lineNumber, "a link without its target");
    }
    // A file or link item clears the store index, so any entry that follows it fails; a store item
    // sets the index after its push.
    if (record.IsItem()) {
        storeIndex_ = kNoStore;
    } else {
        // Inside the store item before it, and below it by both names.
        const ManifestRecord* store =
            storeIndex_ != kNoStore ? &manifest.records[storeIndex_] : nullptr;
        // The member must start with the store's member, which ends in "/", and the original must
        // start with the store's original plus "/".
        if (store == nullptr || !StartsWith(record.member, store->member) ||
            !StartsWith(record.original, store->original + "/")) {
            Fail(lineNumber, "an entry outside its store directory");
        }
        // Store "zrs/" from "/var/x/zrs" and entry "zrs/a/" from "/var/x/zrs/a" leave "a/" and
        // "a", which agree once the trailing "/" goes.
        const std::string_view memberRest =
            std::string_view(record.member).substr(store->member.size());
        std::string_view originalRest =
            std::string_view(record.original).substr(store->original.size() + 1);
        std::string_view memberPlain = memberRest;
        if (!memberPlain.empty() && memberPlain.back() == '/') {
            memberPlain.remove_suffix(1);
        }
        if (memberPlain != originalRest) {
            Fail(lineNumber, "an entry whose member and original disagree");
        }
    }
    if (record.kind == ManifestRecord::Kind::Store) {
        storeIndex_ = manifest.records.size();
    }
    manifest.records.push_back(std::move(record));
}

// Feeds the text as one piece and then finishes, so errors and the end-line check match the
// streaming path.
Manifest ParseManifest(std::string_view text) {
    ManifestParser parser;
    parser.Feed(text);
    return parser.Finish();
}

std::optional<Manifest> ReadArchiveManifest(qx::dsc::osdep::ArchiveMembers& members) {
    const std::optional<std::uint64_t> size = members.Find(kManifestMember);
    if (!size) {
        return std::nullopt;
    }
    // Throws; it is called once before reading and again from the callback as inflated bytes
    // arrive.
    const auto tooLarge = [] {
        throw ManifestError("the manifest is larger than " + std::to_string(kManifestLimit) +
                            " bytes, more than any reset records");
    };
    if (*size > kManifestLimit) {
        tooLarge();
    }
    // Line by line as it inflates: the text is never held whole, and the stored size is not
    // trusted to bound it.
    ManifestParser parser;
    std::uint64_t read = 0;
    // read totals the inflated bytes and is checked against kManifestLimit before each piece is
    // parsed.
    members.Read(kManifestMember, [&](std::string_view piece) {
        read += piece.size();
        if (read > kManifestLimit) {
            tooLarge();
        }
        parser.Feed(piece);
    });
    return parser.Finish();
}

std::optional<Manifest> ReadArchiveManifest(const qx::dsc::WString& archive) {
    qx::dsc::osdep::ArchiveMembers members(archive);
    return ReadArchiveManifest(members);
}

ManifestRecord RecordOf(ManifestRecord::Kind kind, const RecordedStatus& status) {
    // The type bits of st_mode, as POSIX fixes them: a directory records no size.
    constexpr std::uint32_t kTypeBits = 0170000;
    constexpr std::uint32_t kDirectory = 0040000;
    ManifestRecord record;
    // Assigning through the base reference copies only the RecordedStatus part, so the names stay
    // empty for the caller.
    static_cast<RecordedStatus&>(record) = status;
    record.kind = kind;
    // A directory's size is forced to 0 whatever status held.
    if ((status.mode & kTypeBits) == kDirectory) {
        record.size = 0;
    }
    return record;
}
