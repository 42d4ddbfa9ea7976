/*
 * Opens a terminal device and sets it raw.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "host/channels/channel_kinds.h"

namespace pbxhost {

int PtyChannel::Connect(std::string* error) {
  // O_NOCTTY keeps the terminal from becoming the process's controlling one, whose hang-up would
  // raise SIGHUP.
  const int fd = open(s_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText(s_.device);
    return -1;
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    *error = ErrnoText(s_.device + " is not a terminal");
    close(fd);
    return -1;
  }
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

}  // namespace pbxhost
