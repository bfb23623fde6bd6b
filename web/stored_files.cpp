#include "web/stored_files.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/values.h"
#include "http/file_response.h"
#include "http/media_type.h"
#include "http/percent.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "store/paths.h"
#include "store/placement.h"
#include "web/browser_policy.h"

namespace web {

namespace {

/// The route's prefix; the relative path is what follows it.
constexpr std::string_view uploads_prefix = "/uploads/";

/// Longest raw relative path looked at. The kernel refuses longer paths
/// anyway (PATH_MAX); refusing early keeps a hostile path from being decoded
/// and resolved at all.
constexpr std::size_t max_relative_path_bytes = 4096;

// ---- answers -------------------------------------------------------------

http::response text_answer(int status, std::string_view text) {
    http::response res;
    res.status = status;
    res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    res.body = std::string(text);
    return res;
}

/// Whether `name` can be quoted in a one-line answer: no control bytes.
bool printable(std::string_view name) {
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

/// The 404 for `rel`, the relative path asked for (decoded): where an upload
/// of a file named as its last component would be, when that is a name the
/// store takes, or else how stored files are named.
http::response not_found(std::string_view rel = {}) {
    std::string where =
        "Stored files are at /uploads/<folder>/<name> (a.txt is /uploads/txt/a.txt)";
    const auto name = store::stored_name_of(rel);
    if (name && printable(*name) && !store::system_misreads_relative_path(*name)) {
        where = "A file named \"" + *name + "\" would be at /uploads/" +
                http::percent_encode(store::extension_folder_name(*name)) + "/" +
                http::percent_encode(*name);
    }
    return text_answer(404, "No stored file here.\n" + where + "; GET /report lists them all.\n");
}

/// The answer for a failed file-system call. Every errno is mapped here and
/// only here; what is not expected of a lookup is a server fault.
http::response refusal(const std::error_code& error, std::string_view operation,
                       const std::string& path, std::string_view rel) {
    const int errno_value = error.category() == std::generic_category() ? error.value() : 0;
    switch (errno_value) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:  // the path tried to leave the store
        case ELOOP:
        case ENAMETOOLONG:
        case EINVAL:
        case ENXIO:  // a socket or a device without its driver: not a file
        case ENODEV:
            return not_found(rel);
        case EACCES:
        case EPERM:
            return text_answer(403, "Forbidden");
        case EAGAIN:  // renames kept the kernel from vouching for the path
            return text_answer(503, "Service Unavailable");
        default:
            throw std::system_error(error, std::string(operation) + " " + path);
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

platform::beneath_check check_of(resolver how) {
    switch (how) {
        case resolver::checked_paths:
            return platform::beneath_check::checked_paths;
        case resolver::cached:
            return platform::beneath_check::cached_only;
        case resolver::kernel:
            break;
    }
    return platform::beneath_check::kernel;
}

// ---- the answer ----------------------------------------------------------

// The answer for `req`; nullopt only for resolver::cached, when the caches
// can't give it.
std::optional<http::response> answer_resolved_by(const http::request& req, resolver how) {
    std::string_view raw = req.raw_path;
    if (!raw.starts_with(uploads_prefix)) return not_found();
    raw.remove_prefix(uploads_prefix.size());
    if (raw.size() > max_relative_path_bytes) return not_found();
    const std::optional<std::string> rel = http::percent_decode(raw);
    if (!rel || !is_plain_relative_path(*rel)) return not_found(rel.value_or(""));
    // A drive, a stream, a device or a backslash is no name of the store.
    if (store::system_misreads_relative_path(*rel)) return not_found();

    // The store directory is opened afresh for every request: it may be
    // removed and made again while the server runs.
    const std::string& root = app::TARGET_DIR;
    platform::opened_beneath opened = platform::open_beneath(root, *rel, check_of(how));
    if (!opened.file) {
        if (how == resolver::cached && opened.error == std::errc::resource_unavailable_try_again) {
            return std::nullopt;
        }
        return refusal(opened.error, opened.operation, store::join_path(root, *rel), *rel);
    }

    platform::file_info info;
    try {
        info = platform::info_of(opened.file, store::join_path(root, *rel));
    } catch (const std::system_error& e) {
        return refusal(e.code(), "fstat", store::join_path(root, *rel), *rel);
    }
    if (info.kind != platform::entry_kind::file) return not_found(*rel);
    std::string media_type = http::media_type_for(*rel);
    http::response answer = http::file_response(req, std::move(opened.file), info, media_type);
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
