// A file system that refuses to flush some files, for the end-to-end tests:
// loaded into the server with LD_PRELOAD, it fails fdatasync and fsync with
// EIO for every regular file whose content starts with "refuse sync", and
// passes every other call on to the kernel.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char refused_mark[] = "refuse sync";

bool refused(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char head[sizeof refused_mark - 1];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, refused_mark, sizeof head) == 0;
}

int flush_or_refuse(long call, int fd) {
    if (refused(fd)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(call, fd));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    return flush_or_refuse(SYS_fdatasync, fd);
}

extern "C" int fsync(int fd) {
    return flush_or_refuse(SYS_fsync, fd);
}
