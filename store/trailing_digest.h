// The MD5 of a file read back while it is still being written: a thread of
// its own reads each range once the writer has put it in the file, trailing
// the writer, and starts the disk writing it out (platform/flush.h), so that
// a large upload costs about the longest of receiving, hashing and writing,
// not their sum. The bytes hashed are always those read from the file, never
// the writer's own copy of them: the digest is that of the file as stored.
//
// written() is called by the writer's thread, finish() by the store step
// once the writing is done; a digest dropped unfinished stops its thread.
// finish() throws std::system_error (a failed read, the file's path as its
// what-argument) or std::runtime_error (the digest library).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/temp_files.h"

namespace store {

struct trailing_digest;
struct trailing_digest_stop {
    void operator()(trailing_digest* digest) const noexcept;
};
using trailing_digest_ptr = std::unique_ptr<trailing_digest, trailing_digest_stop>;

/// Starts reading `file` from its start as written() reports its bytes.
trailing_digest_ptr start_trailing_digest(std::shared_ptr<platform::temp_file> file);

/// The file now holds its first `bytes` bytes as they will stay.
void digest_written(trailing_digest& digest, std::uint64_t bytes) noexcept;

/// Reads what is left of the file's first `size` bytes and gives their MD5 in hex; `context`
/// (the stored path) names the file in a failure. The digest is done with after it.
std::string finish_trailing_digest(trailing_digest& digest, std::uint64_t size,
                                   const std::string& context);

}  // namespace store
