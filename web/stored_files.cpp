#include "web/stored_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/values.h"
#include "http/file_response.h"
#include "http/media_type.h"
#include "http/percent.h"
#include "store/paths.h"
#include "web/browser_policy.h"

namespace web {

namespace {

/// The route's prefix; the relative path is what follows it.
constexpr std::string_view uploads_prefix = "/uploads/";

/// Longest raw relative path looked at. The kernel refuses longer paths
/// anyway (PATH_MAX); refusing early keeps a hostile path from being decoded
/// and resolved at all.
constexpr std::size_t max_relative_path_bytes = 4096;

/// Tries of openat2 while renames elsewhere keep it from vouching for a ".."
/// walk (EAGAIN); bounds the work a stream of renames can cause one request.
constexpr int max_openat2_attempts = 8;

/// How a stored file is opened. O_NONBLOCK keeps a FIFO from blocking the
/// open; a regular file ignores it when read. O_NOCTTY keeps a terminal
/// device from becoming the server's controlling terminal.
constexpr int file_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// ---- answers -------------------------------------------------------------

http::response text_answer(int status, std::string_view text) {
    http::response res;
    res.status = status;
    res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    res.body = std::string(text);
    return res;
}

http::response not_found() {
    return text_answer(
        404,
        "No stored file here.\nStored files are at /uploads/<folder>/<name> (a.txt is "
        "/uploads/txt/a.txt); GET /report lists them all.\n");
}

/// The answer for a failed file-system call. Every errno is mapped here and
/// only here; what is not expected of a lookup is a server fault.
http::response refusal(int error, std::string_view operation, const std::string& path) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:  // the path tried to leave the store
        case ELOOP:
        case ENAMETOOLONG:
        case EINVAL:
        case ENXIO:  // a socket or a device without its driver: not a file
        case ENODEV:
            return not_found();
        case EACCES:
        case EPERM:
            return text_answer(403, "Forbidden");
        case EAGAIN:  // renames kept the kernel from vouching for the path
            return text_answer(503, "Service Unavailable");
        default:
            throw std::system_error(error, std::generic_category(),
                                    std::string(operation) + " " + path);
    }
}

// ---- paths ---------------------------------------------------------------

/// True when `rel` is a non-empty relative path of non-empty components.
/// An empty component stands for a leading "/" (absolute), a "//" or a
/// trailing "/"; none of them names a file of the store.
bool is_plain_relative_path(std::string_view rel) {
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (end == start) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

/// The store root for calls that take a path; empty means the working directory.
const char* root_path_text(const std::string& root) {
    return root.empty() ? "." : root.c_str();
}

struct opened {
    http::unique_fd fd;
    int error = 0;
    std::string_view operation;
    bool uncached = false;  ///< the caches alone could not answer
};

opened failed(std::string_view operation) {
    return {http::unique_fd{}, errno, operation};
}

/// openat2 of `rel` beneath `dirfd` with the given RESOLVE_* flags; ENOSYS
/// where the kernel or the headers lack it.
int openat2_beneath(int dirfd, const std::string& rel, std::uint64_t resolve_flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(file_open_flags);
    how.resolve = resolve_flags;
    int fd = -1;
    // EAGAIN: a rename somewhere on the system raced a ".." walk, so the
    // kernel could not vouch for staying beneath; asking again is safe.
    for (int attempt = 0; attempt < max_openat2_attempts; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
#else
    (void)dirfd;
    (void)rel;
    (void)resolve_flags;
    errno = ENOSYS;
    return -1;
#endif
}

struct below_root {
    std::string rest;  ///< free of links and dot components; empty for the root itself
    int error = 0;
    std::string_view operation;
};

/// Where `rel` leads once every link and ".." is resolved, as a path below
/// the store root; EXDEV when it leads outside.
below_root resolve_below_root(const std::string& root, const std::string& rel) {
    using c_path = std::unique_ptr<char, decltype(&std::free)>;
    const c_path real_root(::realpath(root_path_text(root), nullptr), &std::free);
    if (!real_root) return {{}, errno, "realpath"};
    const c_path real(::realpath(store::join_path(root, rel).c_str(), nullptr), &std::free);
    if (!real) return {{}, errno, "realpath"};

    std::string_view base = real_root.get();
    const std::string_view target = real.get();
    if (target == base) return {};
    if (base == "/") base = "";
    // The separator belongs to the check: "/srv/store-old" is not inside "/srv/store".
    if (target.size() <= base.size() + 1 || !target.starts_with(base) ||
        target[base.size()] != '/') {
        return {{}, EXDEV, "realpath"};
    }
    return {std::string(target.substr(base.size() + 1)), 0, {}};
}

/// Opens `rel` for reading beneath the store directory `dirfd` (opened from
/// `root`), never yielding a file outside it.
opened open_below(int dirfd, const std::string& root, const std::string& rel, resolver how) {
    if (how == resolver::cached) {
#ifdef SYS_openat2
        open_how cached{};
        cached.flags = static_cast<std::uint64_t>(file_open_flags);
        cached.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
        http::unique_fd fd(
            static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &cached, sizeof cached)));
        if (fd) return {std::move(fd), 0, {}};
        const int error = errno;
        // EAGAIN: not all in the caches (or a rename raced the walk);
        // EXDEV: a walk that leaves the root and may come back.
        if (error != EAGAIN && error != EXDEV && error != ENOSYS && error != EINVAL) {
            return {http::unique_fd{}, error, "openat2"};
        }
#endif
        opened later;
        later.uncached = true;
        return later;
    }
    if (how == resolver::kernel) {
        http::unique_fd fd(openat2_beneath(dirfd, rel, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (fd) return {std::move(fd), 0, {}};
        const int error = errno;
        if (error != ENOSYS && error != EXDEV) return {http::unique_fd{}, error, "openat2"};
        if (error == EXDEV) {
            // The walk left the root on its way (an absolute link, a ".." above
            // it) but may still end inside, as a link made with the store's
            // absolute path does. Resolve it, then open the link-free result
            // beneath the same directory following no link at all: a link
            // swapped in meanwhile makes the open fail instead of escaping.
            const below_root inside = resolve_below_root(root, rel);
            if (inside.error != 0) return {http::unique_fd{}, inside.error, inside.operation};
            const std::string target = inside.rest.empty() ? "." : inside.rest;
            fd.reset(openat2_beneath(
                dirfd, target, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
            if (fd) return {std::move(fd), 0, {}};
            return failed("openat2");
        }
    }
    // Without openat2 the check and the open are two steps: a directory on
    // the checked path that is replaced by a link in between is followed.
    // Only the last component is protected (O_NOFOLLOW); this is not race-free.
    const below_root inside = resolve_below_root(root, rel);
    if (inside.error != 0) return {http::unique_fd{}, inside.error, inside.operation};
    const std::string target = inside.rest.empty() ? "." : inside.rest;
    http::unique_fd fd(::openat(dirfd, target.c_str(), file_open_flags | O_NOFOLLOW));
    if (fd) return {std::move(fd), 0, {}};
    return failed("openat");
}

}  // namespace

namespace {

// The answer for `req`; nullopt only for resolver::cached, when the caches
// can't give it.
std::optional<http::response> answer_resolved_by(const http::request& req, resolver how) {
    std::string_view raw = req.raw_path;
    if (!raw.starts_with(uploads_prefix)) return not_found();
    raw.remove_prefix(uploads_prefix.size());
    if (raw.size() > max_relative_path_bytes) return not_found();
    const std::optional<std::string> rel = http::percent_decode(raw);
    if (!rel || !is_plain_relative_path(*rel)) return not_found();

    // Opened afresh for every request: the store directory may be removed and
    // made again while the server runs.
    const std::string& root = app::TARGET_DIR;
    http::unique_fd dir;
    if (how == resolver::cached) {
#ifdef SYS_openat2
        open_how cached{};
        cached.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        cached.resolve = RESOLVE_CACHED;
        dir.reset(static_cast<int>(
            ::syscall(SYS_openat2, AT_FDCWD, root_path_text(root), &cached, sizeof cached)));
#endif
        if (!dir) return std::nullopt;
    } else {
        dir.reset(::open(root_path_text(root), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return refusal(errno, "open", root_path_text(root));
    }

    opened file = open_below(dir.get(), root, *rel, how);
    if (file.uncached) return std::nullopt;
    if (!file.fd) return refusal(file.error, file.operation, store::join_path(root, *rel));

    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0)
        return refusal(errno, "fstat", store::join_path(root, *rel));
    if (!S_ISREG(st.st_mode)) return not_found();
    std::string media_type = http::media_type_for(*rel);
    http::response answer = http::file_response(req, std::move(file.fd), st, media_type);
    add_stored_file_policy(answer, media_type);
    return answer;
}

}  // namespace

http::response serve_stored_file_resolved_by(const http::request& req, resolver how) {
    if (auto answer = answer_resolved_by(req, how)) return *std::move(answer);
    return *answer_resolved_by(req, resolver::kernel);
}

http::response serve_stored_file(const http::request& req) {
    return serve_stored_file_resolved_by(req, resolver::kernel);
}

std::optional<http::response> serve_cached_stored_file(const http::request& req) {
    return answer_resolved_by(req, resolver::cached);
}

}  // namespace web
