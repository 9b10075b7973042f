/*
 * Closes the descriptor a UniqueFd holds: reset drops the result of the close, close reports it.
 */
#include "os/files/unique_fd.h"

#include <unistd.h>

namespace zelk::os {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) {
        return true;
    }
    // Given up before the close, so the destructor cannot close the same number a second time.
    const int fd = release();
    return ::close(fd) == 0;
}

}  // namespace zelk::os
