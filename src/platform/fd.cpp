/*
 * Closes any descriptor held before UniqueFd takes a new one; a negative value means none is held.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace platform
