/*
 * Reads a whole file or its tail only after two checks that it is a regular file. The first looks
 * at the path without following a link; the second takes the status of the open descriptor, which
 * catches anything swapped in between. The open refuses a link at the last component and does not
 * wait on a FIFO, and the bytes come in by pread from a fixed offset.
 */
#include "qx/dsc/osdep/RegularFile.h"

#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

RegularFileRead Unreadable(NString problem, const EntryStatus& info) {
    RegularFileRead result;
    result.outcome = RegularFileRead::Outcome::Unreadable;
    result.problem = std::move(problem);
    result.info = info;
    return result;
}

} // namespace

RegularFileRead ReadRegularFile(const NString& path, std::uint64_t limit, FilePortion portion) {
    EntryStatus entry;
    // NoFollow makes a link at the path report as a link, not as its target.
    if (const int error = StatusOf(path.Data(), LinkRule::NoFollow, entry); error != 0) {
        if (error == ENOENT || error == ENOTDIR) {
            // A default result is Absent with empty text.
            return RegularFileRead{};
        }
        return Unreadable(ErrorText(error), entry);
    }
    if (entry.kind == EntryKind::SymbolicLink) {
        return Unreadable(NString("is a symbolic link"), entry);
    }
    if (entry.kind != EntryKind::RegularFile) {
        return Unreadable(NString("is not a regular file"), entry);
    }
    const UniqueDescriptor file(RetryOnEintr([&] {
        return ::open(path.Data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (file.Get() == -1) {
        // A link swapped in since the look above reads as ELOOP.
        return Unreadable(ErrorText(errno), entry);
    }
    RegularFileRead result;
    // The descriptor's own status is what counts; the path look alone could describe another entry
    // than the one opened.
    if (const int error = StatusOfOpen(file.Get(), result.info); error != 0) {
        return Unreadable(ErrorText(error), entry);
    }
    if (result.info.kind != EntryKind::RegularFile) {
        return Unreadable(NString("is not a regular file"), entry);
    }
    const std::uint64_t size = result.info.size;
    std::uint64_t offset = 0;
    if (size > limit) {
        if (portion == FilePortion::Whole) {
            return Unreadable(
                NString(("is larger than " + std::to_string(limit) + " bytes").c_str()),
                result.info);
        }
        // For example a 5000-byte file with limit 4096 in Tail mode is read from offset 904,
        // giving its last 4096 bytes.
        offset = size - limit;
        result.truncated = true;
    }
    result.text.resize(static_cast<std::size_t>(size - offset));
    std::size_t done = 0;
    while (done < result.text.size()) {
        const ssize_t count = RetryOnEintr([&] {
            return ::pread(file.Get(), result.text.data() + done, result.text.size() - done,
                           static_cast<off_t>(offset + done));
        });
        if (count < 0) {
            return Unreadable(ErrorText(errno), result.info);
        }
        if (count == 0) {
            // The file shrank meanwhile: what was there is what is read.
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // Drops the unfilled end when the file shrank; a file that grew is read only up to the size
    // seen.
    result.text.resize(done);
    result.outcome = RegularFileRead::Outcome::Read;
    return result;
}

} // namespace qx::dsc::osdep
