#include "core/atomic_file.hpp"

#include "base/fd_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarno::core {

namespace {

// Closes the descriptor and removes the temporary file unless the rename went through.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

base::Status sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return base::Error::from_errno(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        return base::Error::from_errno(err);
    return {};
}

} // namespace

base::Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode) {
    const std::filesystem::path dir = path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp creates the file with mode 0600, so a key is never readable by others,
    // not even for a moment.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return base::Error::from_errno(errno);
    TempFile tmp(fd, tmpl);

    if (::fchmod(tmp.fd(), mode) != 0)
        return base::Error::from_errno(errno);
    TARNO_CHECK(base::write_all(tmp.fd(), content));
    if (::fsync(tmp.fd()) != 0)
        return base::Error::from_errno(errno);
    if (tmp.close() != 0)
        return base::Error::from_errno(errno);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0)
        return base::Error::from_errno(errno);
    tmp.keep();
    // The rename itself is durable only once the directory is on disk.
    return sync_directory(dir);
}

} // namespace tarno::core
