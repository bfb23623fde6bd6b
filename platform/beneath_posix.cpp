#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/beneath.h"

namespace platform {

namespace {

/// Tries of openat2 while renames elsewhere keep it from vouching for a ".."
/// walk (EAGAIN); bounds the work a stream of renames can cause one call.
constexpr int max_openat2_attempts = 8;

/// How a file beneath the root is opened. O_NONBLOCK keeps a FIFO from
/// blocking the open; a regular file ignores it when read. O_NOCTTY keeps a
/// terminal device from becoming the controlling terminal.
constexpr int file_open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

opened_beneath failed(int err, const char* operation) {
    return {unique_handle{}, std::error_code(err, std::generic_category()), operation};
}

opened_beneath succeeded(unique_handle file) {
    return {std::move(file), {}, ""};
}

const char* root_text(const std::string& root) {
    return root.empty() ? "." : root.c_str();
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
};

/// Where `rel` leads once every link and ".." is resolved, as a path below
/// the root; EXDEV when it leads outside.
below_root resolve_below_root(const std::string& root, const std::string& rel) {
    using c_path = std::unique_ptr<char, decltype(&std::free)>;
    const c_path real_root(::realpath(root_text(root), nullptr), &std::free);
    if (!real_root) return {{}, errno};
    const std::string joined = root.empty() ? rel : root + "/" + rel;
    const c_path real(::realpath(joined.c_str(), nullptr), &std::free);
    if (!real) return {{}, errno};

    std::string_view base = real_root.get();
    const std::string_view target = real.get();
    if (target == base) return {};
    if (base == "/") base = "";
    // The separator belongs to the check: "/srv/store-old" is not inside "/srv/store".
    if (target.size() <= base.size() + 1 || !target.starts_with(base) ||
        target[base.size()] != '/') {
        return {{}, EXDEV};
    }
    return {std::string(target.substr(base.size() + 1)), 0};
}

/// beneath_check::cached_only: the root and then `rel` beneath it, each with
/// RESOLVE_CACHED; EAGAIN for whatever the caches alone can't answer.
opened_beneath open_cached_beneath(const std::string& root, const std::string& rel) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const unique_handle dir(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root_text(root), &how, sizeof how)));
    if (!dir) return failed(EAGAIN, "openat2");
    how.flags = static_cast<std::uint64_t>(file_open_flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_CACHED;
    unique_handle file(
        static_cast<int>(::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how)));
    if (file) return succeeded(std::move(file));
    const int err = errno;
    // EAGAIN: not all in the caches (or a rename raced the walk); EXDEV: a
    // walk that leaves the root and may come back; ENOSYS, EINVAL: a kernel
    // without openat2 or without RESOLVE_CACHED.
    if (err != EAGAIN && err != EXDEV && err != ENOSYS && err != EINVAL) {
        return failed(err, "openat2");
    }
#else
    (void)root;
    (void)rel;
#endif
    return failed(EAGAIN, "openat2");
}

}  // namespace

opened_beneath open_beneath(const std::string& root, const std::string& rel, beneath_check how) {
    if (how == beneath_check::cached_only) return open_cached_beneath(root, rel);
    // Opened afresh for every call: the root may be removed and made again.
    const unique_handle dir(::open(root_text(root), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(errno, "open");

    if (how == beneath_check::kernel) {
        unique_handle file(
            openat2_beneath(dir.get(), rel, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (file) return succeeded(std::move(file));
        const int err = errno;
        if (err != ENOSYS && err != EXDEV) return failed(err, "openat2");
        if (err == EXDEV) {
            // The walk left the root on its way (an absolute link, a ".." above
            // it) but may still end inside, as a link made with the root's
            // absolute path does. Resolve it, then open the link-free result
            // beneath the same directory following no link at all: a link
            // swapped in meanwhile makes the open fail instead of escaping.
            const below_root inside = resolve_below_root(root, rel);
            if (inside.error != 0) return failed(inside.error, "realpath");
            const std::string target = inside.rest.empty() ? "." : inside.rest;
            file.reset(openat2_beneath(
                dir.get(), target, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
            if (file) return succeeded(std::move(file));
            return failed(errno, "openat2");
        }
    }
    // Without openat2 the check and the open are two steps: a directory on
    // the checked path that is replaced by a link in between is followed.
    // Only the last component is protected (O_NOFOLLOW); this is not race-free.
    const below_root inside = resolve_below_root(root, rel);
    if (inside.error != 0) return failed(inside.error, "realpath");
    const std::string target = inside.rest.empty() ? "." : inside.rest;
    unique_handle file(::openat(dir.get(), target.c_str(), file_open_flags | O_NOFOLLOW));
    if (file) return succeeded(std::move(file));
    return failed(errno, "openat");
}

}  // namespace platform
