#pragma once
// The two streamed copies of large bodies (image data): a download into a
// new file and an upload from a file. They go through the client's TLS
// settings, token (one new login after a 401), redirect refusal, masked trace
// and shutdown abort like every other request, but hold nothing in memory
// and have no whole-transfer time-out: a shutdown cancels them, and one that
// stalls ends by libcurl's low-speed limit.
#include <cstdint>
#include <string>

class curlAPI;

namespace kestrel::openstack {

/// What a downloaded body must be. An empty `algorithm` checks no hash; a
/// negative `size` checks no length.
struct ExpectedBody {
    std::string algorithm;  ///< "sha512", "sha256", "sha384" or "md5"
    std::string hex;        ///< the digest, hexadecimal (case ignored)
    std::int64_t size = -1;
};

/// Whether `algorithm` is one the download can verify.
[[nodiscard]] bool hash_supported(const std::string& algorithm);

/// GETs `url` into `path`, which must not exist (created 0600, links not
/// followed), writing the body as it arrives and syncing it at the end; the
/// digest and length are checked against `expected` on the way. Any failure
/// removes the file. 0; 2 when nothing usable came (not sent, a status other
/// than 200); 6 when the copy failed (transfer cut, file, length or hash).
/// Every failure is logged after `signature`.
[[nodiscard]] int download_to_file(curlAPI& client, const char* signature, const std::string& url,
                                   const std::string& path, const ExpectedBody& expected) noexcept;

/// PUTs the regular file `path` to `url` with its Content-Length and
/// Content-Type application/octet-stream. 0 for a 2xx answer; 2 when it was
/// not sent or refused; 6 when the file cannot be read or the transfer
/// failed. Every failure is logged after `signature`.
[[nodiscard]] int upload_from_file(curlAPI& client, const char* signature, const std::string& url,
                                   const std::string& path) noexcept;

/// A file's length and digest (lower-case hex; empty when none was asked for).
struct FileDigest {
    std::uint64_t bytes = 0;
    std::string hex;
};

/// Reads the file `path` once (links not followed) into `found`, with the
/// digest of `algorithm` (one hash_supported accepts; empty: no digest).
/// False with `error` when the file cannot be read or the hash taken.
[[nodiscard]] bool file_digest(const std::string& path, const std::string& algorithm, FileDigest& found,
                               std::string& error) noexcept;

}  // namespace kestrel::openstack
