// Feeds arbitrary text as the path after "/uploads/" and aborts when an
// answer carries a file that is not one of the store's own regular files:
// above all the secrets next to the store, reachable by "..", by links that
// lead out, or by a sibling whose name starts like the store's.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/values.h"
#include "web/stored_files.h"

namespace {

namespace fs = std::filesystem;

struct identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const identity&) const = default;
};

struct fixture {
    std::vector<identity> inside;   ///< the only files an answer may carry
    std::vector<identity> outside;  ///< files an answer must never carry
};

identity identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    return {st.st_dev, st.st_ino};
}

void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

/// The temporary folder holding the store and the secrets, removed at exit.
std::string fixture_top;

void remove_fixture() {
    std::error_code ignored;
    fs::remove_all(fixture_top, ignored);
}

/// <tmp>/store with two files and links of every kind; secrets beside it.
fixture make_store() {
    std::string pattern = (fs::temp_directory_path() / "filedrop-stored-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fixture_top = pattern;
    std::atexit(remove_fixture);
    const std::string& top = fixture_top;
    const std::string store = top + "/store";
    fs::create_directories(store + "/txt");
    fs::create_directories(top + "/store-old");
    write(store + "/inside.txt", "inside");
    write(store + "/txt/a.txt", "a");
    write(top + "/secret.txt", "secret");
    write(top + "/store-old/secret.txt", "old secret");
    fs::create_symlink("inside.txt", store + "/link-in");
    fs::create_symlink(store + "/txt/a.txt", store + "/link-abs-in");
    fs::create_symlink("../secret.txt", store + "/link-out");
    fs::create_symlink(top + "/secret.txt", store + "/link-abs-out");
    fs::create_symlink("link-out", store + "/chain");
    fs::create_symlink("..", store + "/up");
    fs::create_symlink("../store-old", store + "/old");
    fs::create_symlink(top, store + "/top");
    fs::create_symlink("txt", store + "/sub");
    app::TARGET_DIR = store;
    std::printf("stored_path fuzz store: %s\n", store.c_str());
    return {{identity_of(store + "/inside.txt"), identity_of(store + "/txt/a.txt")},
            {identity_of(top + "/secret.txt"), identity_of(top + "/store-old/secret.txt")}};
}

bool contains(const std::vector<identity>& set, const identity& id) {
    for (const auto& known : set) {
        if (known == id) return true;
    }
    return false;
}

void check(const http::response& res, const fixture& files) {
    const bool served = res.status == 200 || res.status == 206;
    if (served != res.file.has_value()) std::abort();
    if (!res.file) return;
    struct stat st {};
    if (::fstat(res.file->fd.get(), &st) != 0) std::abort();
    const identity id{st.st_dev, st.st_ino};
    if (contains(files.outside, id)) {
        std::fprintf(stderr, "served a file from outside the store\n");
        std::abort();
    }
    if (!S_ISREG(st.st_mode) || !contains(files.inside, id)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fixture files = make_store();
    http::request req;
    req.method = "GET";
    req.raw_path = "/uploads/" + std::string(reinterpret_cast<const char*>(data), size);
    check(web::serve_stored_file_resolved_by(req, web::resolver::kernel), files);
    check(web::serve_stored_file_resolved_by(req, web::resolver::checked_paths), files);
    return 0;
}
