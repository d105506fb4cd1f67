#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qx::dsc::osdep {

/// Owner of one file descriptor with open, read, write and a durable close. Move-only.
class BinaryFile {
public:
    /// Open options; combine them with |. Without OpenWrite or OpenReadWrite the file opens
    /// read-only.
    static constexpr std::uint32_t OpenRead = 1;
    static constexpr std::uint32_t OpenWrite = 2;
    static constexpr std::uint32_t OpenReadWrite = 4;
    static constexpr std::uint32_t OpenTruncate = 8;
    /// Creates a missing file with permissions 0600 less the umask.
    static constexpr std::uint32_t OpenCreate = 16;

    /// An object with no file open. Never throws.
    BinaryFile() noexcept = default;
    /// Opens `path` (as the bytes of ToNativeName) with `options`. On failure the object holds no
    /// file; it throws PosixError unless `noThrow`. Conversion failures of the path propagate.
    BinaryFile(const WString& path, std::uint32_t options, bool noThrow);
    BinaryFile(BinaryFile&& other) noexcept;
    /// Closes the file held (as Close) and takes other's.
    BinaryFile& operator=(BinaryFile&& other) noexcept;
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;
    /// Closes the file held, as Close; a failure is not reported.
    ~BinaryFile();

    /// Opens `path` on an object holding no file: 0, or -1 with errno set. An object that already
    /// holds a file is left alone: errno EINVAL, -1. Conversion failures of the path propagate.
    int Open(const WString& path, std::uint32_t options);
    /// One read of up to `size` bytes (repeated only when interrupted before reading anything):
    /// the count read, 0 at the end, -1 when no file is open or the read fails. Never throws.
    std::int64_t Read(void* buffer, std::size_t size) noexcept;
    /// One write of up to `size` bytes (repeated only when interrupted before writing anything):
    /// the count written, possibly short, -1 when no file is open or the write fails. Never throws.
    std::int64_t Write(const void* data, std::size_t size) noexcept;
    /// Releases the file through CloseDescriptor: 0, or -1 when syncing or closing failed (the
    /// descriptor is released all the same). 0 when no file is open. Never throws.
    int Close() noexcept;
    /// The descriptor, -1 when no file is open.
    int Descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_ = -1;
};

/// The open flags of a BinaryFile option set.
int OpenFlags(std::uint32_t options) noexcept;

/// Closes `descriptor`, first syncing it to disk on a real-time kernel when it is open for
/// writing. 0, or -1 when the sync or the close failed; the descriptor is released exactly once in
/// every case (an interrupted close counts as done). Never throws.
int CloseDescriptor(int descriptor) noexcept;

/// Closes `stream`, first flushing it when it is open for writing and, on a real-time kernel,
/// syncing it to disk. 0, or -1 when a step failed (or `stream` is null); the stream is released
/// exactly once in every case. Never throws.
int CloseStream(std::FILE* stream) noexcept;

} // namespace qx::dsc::osdep
