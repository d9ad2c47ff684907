#include "busy_guard.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

BusyGuard::BusyGuard(const std::string& port) {
    std::string path = port + ".busy";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // cannot tell; better to run than to fail the run
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return;
    overlapped_ = (errno == EWOULDBLOCK);
    ::close(fd_);
    fd_ = -1;
}

BusyGuard::~BusyGuard() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sim
