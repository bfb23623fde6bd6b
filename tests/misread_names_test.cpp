// Names that Windows would read as something else (a drive or stream, a
// device, a name it shortens, a character it refuses), through the upload
// intake and stored-file access: on Windows a stored name is a FAIL line, an
// extension folder the 500 of a folder that can't be made, a request path a
// 404, and nothing is ever stored under an altered name; elsewhere they are
// plain names, stored and served like any other. Built on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/values.h"
#include "http/message.h"
#include "http/multipart.h"
#include "platform/directory.h"
#include "store/paths.h"
#include "tests/platform_test_support.h"
#include "web/pages.h"
#include "web/stored_files.h"
#include "web/upload.h"

namespace {

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

/// A store of its own as TARGET_DIR for the test's lifetime.
struct scratch_store {
    platform_test::scratch_dir dir;
    scratch_store() { app::TARGET_DIR = dir.at("drop"); }
    ~scratch_store() { app::TARGET_DIR.clear(); }
};

http::response upload_one(const std::string& filename, const std::string& content) {
    http::request req;
    req.method = "POST";
    req.raw_path = "/upload";
    req.client_ip = "127.0.0.1";
    std::vector<http::form_part> parts(1);
    parts[0].name = "files";
    parts[0].filename = filename;
    parts[0].memory = content;
    parts[0].size = content.size();
    return web::upload(req, parts);
}

/// Every name under `dir`, as "folder/name", in no particular order.
std::vector<std::string> stored_names(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::to_fs_path(dir), ec)) return names;
    for (const platform::directory_entry& folder : platform::list_directory(dir)) {
        for (const platform::directory_entry& file :
             platform::list_directory(store::join_path(dir, folder.name))) {
            names.push_back(folder.name + "/" + file.name);
        }
    }
    return names;
}

TEST(MisreadNames, AStoredNameWindowsWouldMisreadFailsThereAndIsStoredElsewhere) {
    const struct {
        const char* supplied;
        const char* folder;
    } cases[] = {
        {"CON.txt", "txt"},       {"nul", "noext"},      {"Lpt1.log", "log"},
        {"aux.tar.gz", "gz"},     {"a?b.txt", "txt"},    {"x<y>.txt", "txt"},
        {"report.txt.", "noext"}, {"a|b\"c\".md", "md"}, {"com\u00b9.bin", "bin"},
        {"tab\there.txt", "txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supplied);
        const scratch_store store;
        const http::response res = upload_one(c.supplied, "content");
        ASSERT_EQ(res.status, 200);
        const std::string dest =
            store::join_path(store::join_path(app::TARGET_DIR, c.folder), c.supplied);
        const std::string line = std::string(on_windows ? "FAIL: " : "SUCCESS: ") + c.supplied +
                                 " \u2192 " + dest + " (from 127.0.0.1";
        EXPECT_NE(res.body.find(web::html_escape(line)), std::string::npos) << res.body;
        if (on_windows) {
            const std::string cause = std::generic_category().message(EINVAL) + ": '" + dest + "'";
            EXPECT_NE(res.body.find(web::html_escape(cause)), std::string::npos) << res.body;
            EXPECT_EQ(stored_names(app::TARGET_DIR), std::vector<std::string>{})
                << "never stored under another name";
        } else {
            EXPECT_EQ(stored_names(app::TARGET_DIR),
                      std::vector<std::string>{std::string(c.folder) + "/" + c.supplied});
            EXPECT_EQ(platform_test::read_whole(dest), "content");
        }
    }
}

TEST(MisreadNames, AnExtensionFolderWindowsWouldMisreadEndsTheRequestThere) {
    const struct {
        const char* supplied;
        const char* folder;
    } cases[] = {
        {"x.aux", "aux"}, {"x.COM1", "com1"},     {"a.txt:stream", "txt:stream"},
        {"a.t*t", "t*t"}, {"notes.con ", "con "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supplied);
        const scratch_store store;
        if (on_windows) {
            // The folder can't be made: the exception escapes, and the router answers 500.
            try {
                upload_one(c.supplied, "content");
                ADD_FAILURE() << "stored";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), std::error_code(EINVAL, std::generic_category()));
            }
            EXPECT_EQ(stored_names(app::TARGET_DIR), std::vector<std::string>{});
        } else {
            const http::response res = upload_one(c.supplied, "content");
            ASSERT_EQ(res.status, 200);
            EXPECT_NE(res.body.find("SUCCESS: "), std::string::npos) << res.body;
            EXPECT_EQ(stored_names(app::TARGET_DIR),
                      std::vector<std::string>{std::string(c.folder) + "/" + c.supplied});
        }
    }
}

http::response get(const std::string& raw_path) {
    http::request req;
    req.method = "GET";
    req.raw_path = raw_path;
    return web::serve_stored_file(req);
}

TEST(MisreadNames, AStoredFileIsNeverReachedThroughAPathWindowsWouldMisread) {
    const scratch_store store;
    ASSERT_EQ(upload_one("a.txt", "alpha").status, 200);
    EXPECT_EQ(get("/uploads/txt/a.txt").status, 200);
    // Each would name a.txt, its folder, another place or a device on Windows.
    for (const char* raw_path : {
             "/uploads/txt/a.txt.",
             "/uploads/txt/a.txt%20",
             "/uploads/txt./a.txt",
             "/uploads/txt/a.txt::$DATA",
             "/uploads/txt/a.txt:stream",
             "/uploads/txt%5Ca.txt",
             "/uploads/txt\\a.txt",
             "/uploads/C:/Windows/win.ini",
             "/uploads/C:a.txt",
             "/uploads/%2F%2Fserver/share/a.txt",
             "/uploads/txt/nul",
             "/uploads/txt/CON.txt",
             "/uploads/com1/a.txt",
         }) {
        SCOPED_TRACE(raw_path);
        const http::response res = get(raw_path);
        EXPECT_EQ(res.status, 404);
        EXPECT_FALSE(res.file.has_value());
    }
}

TEST(MisreadNames, OnPosixSystemsTheyAreServedLikeAnyStoredFile) {
    if (on_windows) GTEST_SKIP() << "Windows refuses these names";
    const scratch_store store;
    for (const char* name : {"a.txt:stream", "CON.txt", "nul", "a.txt.", "a?b.txt"}) {
        ASSERT_EQ(upload_one(name, name).status, 200);
    }
    for (const char* raw_path :
         {"/uploads/txt:stream/a.txt:stream", "/uploads/txt/CON.txt", "/uploads/noext/nul",
          "/uploads/noext/a.txt.", "/uploads/txt/a%3Fb.txt"}) {
        SCOPED_TRACE(raw_path);
        EXPECT_EQ(get(raw_path).status, 200);
    }
}

}  // namespace
