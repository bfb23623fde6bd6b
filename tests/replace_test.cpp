#include "store/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/temp_files.h"
#include "store/paths.h"

namespace {

namespace fs = std::filesystem;

// A directory for one test, removed with its contents at the end. mkdtemp writes the chosen name
// over the six X's, so it needs a string it can change.
struct temp_dir {
    std::string path;
    temp_dir() {
        std::string name = (fs::temp_directory_path() / "replace_test_XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~temp_dir() { fs::remove_all(path); }
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Reads at offset 0 without moving the descriptor's position, so a test can call it twice on one
// descriptor and compare. It returns at most 4096 bytes, and "" when the read fails.
std::string read_fd(int fd) {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The store step of the upload intake, reduced to this module's part.
void store(const std::string& dir, const std::string& dest, const std::string& content) {
    // Comes first, so a destination that can't be replaced throws before a new file is opened.
    store::check_replaceable(dest);
    platform::temp_file file = store::open_new_file(dir, dest);
    platform::write_all(file.file, content, dest);
    store::place_new_file(file, dest);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(replace, a_new_file_takes_the_place_of_each_kind_of_destination) {
    struct destination {
        const char* label;
        std::function<void(const std::string& dest, const std::string& outside)> make;
        std::string error;  // the failure's description, or "" when replaced
    };
    const destination cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, ""},
        {"a stored file",
         [](const std::string& dest, const std::string&) { write_all(dest, "old"); }, ""},
        {"a link to a file outside the store",
         [](const std::string& dest, const std::string& outside) {
             fs::create_symlink(outside, dest);
         },
         ""},
        {"a broken link",
         [](const std::string& dest, const std::string&) { fs::create_symlink("gone", dest); }, ""},
        {"a directory",
         [](const std::string& dest, const std::string&) { fs::create_directory(dest); },
         "Is a directory: '<dest>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so nothing from an earlier destination remains.
        const temp_dir top;
        const std::string dir = top.path + "/txt";
        const std::string dest = store::join_path(dir, "a.txt");
        // Beside the store's folder and not in it, so the listing of `dir` at the end doesn't
        // include it.
        const std::string outside = top.path + "/outside.txt";
        fs::create_directory(dir);
        write_all(outside, "outside");
        c.make(dest, outside);
        // A reader of the earlier file keeps reading it whole.
        const int reader = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // With no file or a broken link the open fails and there is no reader. A directory does
        // open, but reading it fails, so it gives "" both here and later.
        const std::string before = reader >= 0 ? read_fd(reader) : "";

        std::string error;
        try {
            store(dir, dest, "new content");
        } catch (const std::exception& e) {
            error = store::describe_failure(e);
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            // symlink_status looks at the name itself; following it would let a link to a regular
            // file pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
            EXPECT_EQ(read_all(dest), "new content");
        } else {
            std::string expected = c.error;
            // The path is random, so the table holds a 6-character placeholder, replaced here by
            // the real destination.
            expected.replace(expected.find("<dest>"), 6, dest);
            EXPECT_EQ(error, expected);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
        }
        EXPECT_EQ(read_all(outside), "outside") << "never written through a link";
        if (reader >= 0) {
            // For the stored file this must still be "old" although the name now leads to "new
            // content"; for the link it is the outside file's text.
            EXPECT_EQ(read_fd(reader), before);
            ::close(reader);
        }
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.txt"}) << "no temporary name left";
    }
}

TEST(replace, a_read_only_file_stays_protected_from_an_unprivileged_writer) {
    const temp_dir top;
    const std::string dir = top.path + "/txt";
    const std::string dest = dir + "/a.txt";
    fs::create_directory(dir);
    write_all(dest, "protected");
    ::chmod(dest.c_str(), 0444);
    constexpr uid_t nobody = 65534;
    if (::geteuid() == 0) {
        // Root may write anything: the check runs as an ordinary user, who
        // may write the folder but not the file.
        ASSERT_EQ(::chown(top.path.c_str(), nobody, nobody), 0);
        // The top folder changes hands too, since mkdtemp makes it accessible to its owner alone.
        // The file itself stays with root, so its mode 0444 is what stops the writer.
        ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
    }
    // Giving up root can't be undone, so a child does it and the parent keeps the rights it needs
    // to clean up. The child leaves through _exit, which runs no destructors: the shared directory
    // isn't removed under the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because once the user is changed the process may no longer change
        // its group.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
        try {
            // If this returns without throwing, the file was replaced and the child ends with 4.
            store(dir, dest, "replaced");
        } catch (const std::exception& e) {
            ::_exit(store::describe_failure(e) == "Permission denied: '" + dest + "'" ? 0 : 3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: can't drop privileges, 3: another failure, 4: replaced";
    EXPECT_EQ(read_all(dest), "protected");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a.txt"});
}

// An unnamed temporary file in `dir`, or an empty one where the file system makes none.
platform::temp_file unnamed_file_in(const std::string& dir) {
    platform::temp_file file;
    // O_TMPFILE opens a new file in the directory without giving it a name. If the open fails, the
    // -1 leaves the handle empty, which callers test for.
    file.file.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    file.dir = dir;
    return file;
}

TEST(replace, an_unnamed_file_is_linked_into_place_without_a_copy_and_copied_from_elsewhere) {
    const temp_dir top;
    const std::string dir = top.path + "/bin";
    const std::string dest = dir + "/big.bin";
    fs::create_directory(dir);
    write_all(dest, "old");
    platform::temp_file spool = unnamed_file_in(top.path);
    if (!spool.file) GTEST_SKIP() << "no unnamed files on this file system";
    const int fd = spool.file.get();
    ASSERT_EQ(::write(fd, "spooled", 7), 7);
    ASSERT_TRUE(store::link_into_place(spool, dest));
    struct stat by_fd {
    }, by_name{};
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    ASSERT_EQ(::stat(dest.c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << "the spooled file itself, not a copy";
    EXPECT_EQ(read_all(dest), "spooled");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});

    // On another file system it can't be linked, nor a copy made in its own
    // folder renamed into place: nothing changes, and the failure names the destination.
    platform::temp_file elsewhere = unnamed_file_in("/dev/shm");
    struct stat shm {};
    if (!elsewhere.file || ::fstat(elsewhere.file.get(), &shm) != 0 ||
        shm.st_dev == by_name.st_dev) {
        return;
    }
    ASSERT_EQ(::write(elsewhere.file.get(), "copied", 6), 6);
    EXPECT_FALSE(store::link_into_place(elsewhere, dest));
    EXPECT_EQ(read_all(dest), "spooled");
    try {
        store::place_new_file(elsewhere, dest);
        ADD_FAILURE() << "placed across file systems";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::cross_device_link);
        EXPECT_EQ(e.path1().string(), dest);
    }
    EXPECT_EQ(read_all(dest), "spooled");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});
}

}  // namespace
