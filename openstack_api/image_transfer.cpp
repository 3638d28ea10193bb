/*
 * Streams image bodies between a local file and the service through libcurl without holding them
 * in memory. download_to_file and upload_from_file each build a Bind that points libcurl's
 * callbacks at their own state, then call send, which sends once more with a fresh login after a
 * first 401. The write callback hashes and writes a 200 body as it arrives and keeps only the
 * start of any other body for the log. report turns a failed attempt into 6 for a transfer fault
 * or 2 for a wrong status. file_digest reuses the same hash setup and hex encoding on a local
 * file.
 */
#include "openstack_api/image_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "logging/ks_log.h"
#include "openstack_api/curl_api.h"
#include "openstack_api/redirect_policy.h"
#include "utils/scope_exit.h"
#include "utils/time_stamps.h"

namespace kestrel::openstack {

namespace {

struct TransferHeadersDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
// The closer holds a pointer to the fd variable, and only a descriptor of at least 0 is closed.
struct FileCloser {
    void operator()(const int* fd) const noexcept {
        if (*fd >= 0) ::close(*fd);
    }
};

/// The body of a refusal kept for the log; the rest is dropped.
constexpr std::size_t max_refusal_body = 4096;

/// What one attempt answered.
struct Attempt {
    CURLcode code = CURLE_OK;
    // Read after the transfer; it stays 0 when no answer came.
    long status = 0;
    std::string refusal;  ///< start of a body that was not the data
};

/// Binds the body callbacks of one attempt to `handle`.
using Bind = std::function<void(CURL* handle, Attempt& attempt)>;

/// One send of `method` to `url` with the user token; 2 when the TLS
/// settings are unusable (nothing sent).
int send_once(curlAPI& client, const char* signature, const std::string& url, bool upload, const Bind& bind,
              Attempt& attempt) {
    // Each attempt gets a new handle, so no option or callback of the first try carries over into
    // the retry.
    CurlHandle handle = make_curl_handle();
    if (client.user_token.empty()) (void)client.login(false);  // a failed login shows as the service's 401
    std::unique_ptr<curl_slist, TransferHeadersDeleter> headers;
    for (const std::string& line : {"X-Auth-Token: " + client.user_token,
                                    std::string(upload ? "Content-Type: application/octet-stream"
                                                       : "Accept: application/octet-stream")}) {
        // Releasing before reset matters: from the second line on, grown is the head already held,
        // and a plain reset would free the list it then kept; if the append fails and returns
        // null, the list stays owned and is freed.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) throw std::runtime_error("unable to build the request headers");
        (void)headers.release();
        headers.reset(grown);
    }
    // This returns before curl_easy_perform, so nothing has been sent.
    if (!client.set_streaming_options(handle.get(), url, signature)) return 2;
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    bind(handle.get(), attempt);
    attempt.code = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &attempt.status);
    // A redirect is not followed: the token would go with it.
    if (const std::string target = redirect_target(handle.get(), attempt.status); !target.empty()) {
        warn_redirect_refused(signature, target, redirect_refusal(true, 0, url, target));
    }
    return 0;
}

/// Sends until an answer other than a first 401 comes; 2 when nothing was
/// sent, else 0 with the last attempt in `attempt`. `rewind` runs before a
/// second send.
int send(curlAPI& client, const char* signature, const std::string& url, bool upload, const Bind& bind,
         const std::function<bool()>& rewind, Attempt& attempt) {
    // Expiring tokens are dropped before the first send, so a token about to expire is not used.
    client.drop_expiring_tokens(kestrel_common::get_currect_time_utc());
    // renewed is false on the first pass and true on the second, so there are at most two sends,
    // and a 401 after the new login is returned as it came.
    for (bool renewed = false;; renewed = true) {
        attempt = Attempt{};
        if (send_once(client, signature, url, upload, bind, attempt) != 0) return 2;
        // A transfer error or any status other than 401 ends the loop at once, and so does a 401
        // on the second pass.
        if (attempt.code != CURLE_OK || attempt.status != 401 || renewed) return 0;
        KS_LOG(KsLogLvl::Info) << "The cloud refused the user token: logging in again" << std::endl;
        // The retry relies on send_once logging in when it finds the user token empty.
        client.drop_token(false);
        // If the rewind fails, the 401 attempt is returned rather than sending a body from the
        // middle of the file.
        if (!rewind()) return 0;
    }
}

/// Logs why an attempt that came back is no success; its failure code.
int report(const char* signature, const std::string& url, const Attempt& attempt, const std::string& local) {
    if (attempt.code != CURLE_OK) {
        // local, the callback's own reason, is preferred because libcurl's text would only name
        // the aborted read or write.
        KS_LOG(KsLogLvl::Error) << signature << ": transfer of " << url << " failed: "
                                << (local.empty() ? curl_easy_strerror(attempt.code) : local.c_str());
        return 6;
    }
    // A transfer that completed with the wrong status gives 2 and is logged with the kept start of
    // its body.
    KS_LOG(KsLogLvl::Error) << signature << ": got http code: " << attempt.status << " for " << url
                            << ", API response: " << attempt.refusal;
    return 2;
}

bool keep_refusal(Attempt& attempt, const char* data, std::size_t bytes) {
    // Only what is left of the 4096-byte cap is appended: with 4000 bytes kept and 500 arriving,
    // 96 are added, and once the cap is full none are. The inner min keeps the subtraction from
    // wrapping. It returns true so that every byte is reported taken and the transfer goes on.
    attempt.refusal.append(data, std::min(bytes, max_refusal_body - std::min(max_refusal_body, attempt.refusal.size())));
    return true;
}

/// The file being written and the digest taken on the way.
struct Download {
    // Set by the Bind on each attempt, because each attempt has a new handle.
    CURL* handle = nullptr;
    Attempt* attempt = nullptr;
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;
    std::int64_t bytes = 0;
    std::string failure{};  ///< why the body could not be kept
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& download = *static_cast<Download*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    // The status is checked on every chunk, so the body of a 401 or of an error is never hashed or
    // written; that keeps the file empty for the retry.
    curl_easy_getinfo(download.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return keep_refusal(*download.attempt, data, bytes) ? bytes : 0;
    if (download.digest != nullptr && EVP_DigestUpdate(download.digest, data, bytes) != 1) {
        download.failure = "the digest could not be taken";
        return 0;
    }
    // Short writes are repeated until the whole chunk is written, and EINTR retries the same
    // range.
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t written = ::write(download.fd, data + done, bytes - done);
        if (written < 0 && errno == EINTR) continue;
        // Returning 0, fewer bytes than were given, makes libcurl abort the transfer with a write
        // error.
        if (written <= 0) {
            download.failure = std::string("write: ") + std::strerror(errno);
            return 0;
        }
        done += static_cast<std::size_t>(written);
    }
    download.bytes += static_cast<std::int64_t>(bytes);
    return bytes;
}

// Two lower-case hex digits per byte, so the byte 0xa5 becomes "a5"; the result is empty when the
// digest cannot be finished, and download_to_file treats that as a mismatch.
std::string hex_digest(EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0f];
    }
    return hex;
}

std::string lower(std::string text) {
    // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct Upload {
    int fd = -1;
    std::string failure{};
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& upload = *static_cast<Upload*>(user);
    for (;;) {
        // A return of 0 at the end of the file ends the upload body; after a rewind, reading
        // starts again at offset 0.
        const ssize_t got = ::read(upload.fd, buffer, size * count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        upload.failure = std::string("read: ") + std::strerror(errno);
        // The abort stops the transfer, which then fails with upload.failure holding the reason.
        return CURL_READFUNC_ABORT;
    }
}

}  // namespace

bool hash_supported(const std::string& algorithm) {
    // The test is exact, so only these four spellings pass: "SHA256" is refused.
    static constexpr std::array names{"sha512", "sha384", "sha256", "md5"};
    return std::find(names.begin(), names.end(), algorithm) != names.end();
}

int download_to_file(curlAPI& client, const char* signature, const std::string& url, const std::string& path,
                     const ExpectedBody& expected) noexcept {
    try {
        std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
        if (!expected.algorithm.empty()) {
            // An unsupported name leaves the context null, so the check below logs and returns 6
            // before any file is created.
            const EVP_MD* type = hash_supported(expected.algorithm) ? EVP_get_digestbyname(expected.algorithm.c_str())
                                                                    : nullptr;
            digest.reset(type != nullptr ? EVP_MD_CTX_new() : nullptr);
            if (!digest || EVP_DigestInit_ex(digest.get(), type, nullptr) != 1) {
                KS_LOG(KsLogLvl::Error) << signature << ": hash algorithm '" << expected.algorithm
                                        << "' cannot be verified";
                return 6;
            }
        }
        // O_EXCL refuses a path that already exists, so the file written is always one this call
        // created, with mode 0600.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": cannot create " << path << ": " << std::strerror(errno);
            return 6;
        }
        // Declared before closer, so on the way out the descriptor is closed first and then the
        // path is unlinked; every return, and every exception, removes the partial file until the
        // release below.
        ScopeExit remove([&] { ::unlink(path.c_str()); });
        std::unique_ptr<int, FileCloser> closer(&fd);

        Download download{.fd = fd, .digest = digest.get()};
        const Bind bind = [&download](CURL* handle, Attempt& attempt) {
            download.handle = handle;
            download.attempt = &attempt;
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
        };
        // Nothing was written for the 401: the file is still empty.
        Attempt attempt;
        // The rewind can always succeed because nothing was written for a 401; 2 means nothing was
        // sent.
        if (send(client, signature, url, false, bind, [] { return true; }, attempt) != 0) return 2;
        // A 200 whose transfer was cut short still has a non-OK code, so report returns 6 for it.
        if (attempt.code != CURLE_OK || attempt.status != 200) return report(signature, url, attempt, download.failure);
        // With a size of 1000 and 999 bytes written the result is 6; a negative size skips this
        // check.
        if (expected.size >= 0 && download.bytes != expected.size) {
            KS_LOG(KsLogLvl::Error) << signature << ": " << url << " gave " << download.bytes << " bytes, expected "
                                    << expected.size;
            return 6;
        }
        if (digest) {
            const std::string got = hex_digest(digest.get());
            // The expected hex is lowered so that an upper-case digest still matches, and an empty
            // result always fails.
            if (got.empty() || got != lower(expected.hex)) {
                KS_LOG(KsLogLvl::Error) << signature << ": " << expected.algorithm << " of the data of " << url
                                        << " is " << got << ", expected " << expected.hex;
                return 6;
            }
        }
        // fsync comes before success is reported; closer is released so the descriptor is closed
        // once, here, where a close error can still fail the call.
        const bool synced = ::fsync(fd) == 0;
        (void)closer.release();
        if (!synced || ::close(fd) != 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": cannot write " << path << ": " << std::strerror(errno);
            return 6;
        }
        // Only from here on is the file kept.
        remove.release();
        return 0;
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 6;
}

int upload_from_file(curlAPI& client, const char* signature, const std::string& url,
                     const std::string& path) noexcept {
    try {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            KS_LOG(KsLogLvl::Error) << signature << ": cannot read " << path << ": " << std::strerror(errno);
            return 6;
        }
        std::unique_ptr<int, FileCloser> closer(&fd);
        struct stat status {};
        // Only a regular file passes, because its st_size is sent as the Content-Length.
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            KS_LOG(KsLogLvl::Error) << signature << ": cannot read " << path << ": not a regular file";
            return 6;
        }
        Upload upload{.fd = fd};
        const Bind bind = [&upload, &status](CURL* handle, Attempt& attempt) {
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(status.st_size));
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, &read_body);
            curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
            // The unary plus turns the capture-free lambda into a plain function pointer for
            // libcurl; any answer body goes into the capped refusal text.
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                             +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
                                 keep_refusal(*static_cast<Attempt*>(user), data, size * count);
                                 return size * count;
                             });
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &attempt);
        };
        // Before the retry the file is read again from its start; if lseek fails, no second send
        // is made.
        const auto rewind = [&upload] { return ::lseek(upload.fd, 0, SEEK_SET) == 0; };
        Attempt attempt;
        if (send(client, signature, url, true, bind, rewind, attempt) != 0) return 2;
        // Any 2xx counts as success, for example 201 or 204.
        if (attempt.code != CURLE_OK || attempt.status < 200 || attempt.status >= 300) {
            return report(signature, url, attempt, upload.failure);
        }
        return 0;
    } catch (const std::exception& e) {
        KS_LOG(KsLogLvl::Error) << signature << ": exception:" << e.what();
    }
    return 6;
}

}  // namespace kestrel::openstack

namespace kestrel::openstack {

bool file_digest(const std::string& path, const std::string& algorithm, FileDigest& found,
                 std::string& error) noexcept {
    try {
        std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
        if (!algorithm.empty()) {
            const EVP_MD* type = hash_supported(algorithm) ? EVP_get_digestbyname(algorithm.c_str()) : nullptr;
            digest.reset(type != nullptr ? EVP_MD_CTX_new() : nullptr);
            if (!digest || EVP_DigestInit_ex(digest.get(), type, nullptr) != 1) {
                error = "hash algorithm '" + algorithm + "' cannot be verified";
                return false;
            }
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        std::unique_ptr<int, FileCloser> closer(&fd);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::vector<char> buffer(std::size_t{1} << 20);
        // found is reset only after the open succeeds; a later read failure leaves a partial byte
        // count in it.
        found = {};
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = "cannot read " + path + ": " + std::strerror(errno);
                return false;
            }
            // A read of 0 is the end of the file.
            if (got == 0) break;
            if (digest && EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
                error = "the digest of " + path + " could not be taken";
                return false;
            }
            found.bytes += static_cast<std::uint64_t>(got);
        }
        // hex stays empty when no algorithm was asked for.
        if (digest) found.hex = hex_digest(digest.get());
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

}  // namespace kestrel::openstack
