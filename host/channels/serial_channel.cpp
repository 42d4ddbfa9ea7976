/*
 * Opens and configures a serial port through libserialport, then hands out the port's own
 * descriptor for polling, reading and writing. That descriptor belongs to port_, so it is given up
 * by Release, through sp_close, and not by a plain close. When the library refuses a device, the
 * device is examined directly to give a more useful reason.
 */
#include <fcntl.h>
#include <libserialport.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "host/channels/channel_kinds.h"

namespace pbxhost {
namespace {

// libserialport's own reason for a device it cannot use is often a stale
// errno ("No such file or directory" for /dev/null, "Success" for a pty):
// the device itself is asked what it is.
std::string WhyNotASerialPort(const std::string& device, const std::string& library_reason) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoText(device);
  std::string why;
  struct termios t {};
  struct stat st {};
  // Pseudo-terminal slaves have majors 136 to 143; the multiplexer is 5:2.
  const bool pty = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                   ((major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143) ||
                    (major(st.st_rdev) == 5 && minor(st.st_rdev) == 2));
  // The terminal test comes first: /dev/null opens but fails isatty, so it ends here, while a
  // pseudo-terminal passes and gets the hint below.
  if (isatty(fd) == 0 || tcgetattr(fd, &t) != 0) {
    why = device + ": not a serial device";
  } else if (pty) {
    why = device + ": a pseudo-terminal, not a serial port (use pty:" + device + ")";
  } else {
    why = device + ": " + library_reason;
  }
  close(fd);
  return why;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string SpError() {
  char* message = sp_last_error_message();
  std::string text = message != nullptr ? message : "unknown error";
  // The library allocated the message; it is freed only after text has copied it.
  sp_free_error_message(message);
  return text;
}

// A name not listed here, "none" included, gives no parity.
sp_parity Parity(const std::string& name) {
  return name == "odd"     ? SP_PARITY_ODD
         : name == "even"  ? SP_PARITY_EVEN
         : name == "mark"  ? SP_PARITY_MARK
         : name == "space" ? SP_PARITY_SPACE
                           : SP_PARITY_NONE;
}

sp_flowcontrol FlowControl(const std::string& name) {
  return name == "xonxoff"  ? SP_FLOWCONTROL_XONXOFF
         : name == "rtscts" ? SP_FLOWCONTROL_RTSCTS
         : name == "dtrdsr" ? SP_FLOWCONTROL_DTRDSR
                            : SP_FLOWCONTROL_NONE;
}

}  // namespace

SerialChannel::~SerialChannel() {
  Close();
  // Does nothing if Close has already released the port through Disconnect.
  Release();
}

int SerialChannel::Connect(std::string* error) {
  // A port left from an earlier open is freed first, since the next call overwrites port_.
  Release();
  if (sp_get_port_by_name(s_.device.c_str(), &port_) != SP_OK) {
    *error = WhyNotASerialPort(s_.device, SpError());
    return -1;
  }
  if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
    *error = WhyNotASerialPort(s_.device, SpError());
    Release();
    return -1;
  }
  int fd = -1;
  // The chain stops at the first setting that fails, and the handle is fetched only once the line
  // is fully configured.
  if (sp_set_baudrate(port_, s_.baud) != SP_OK || sp_set_bits(port_, s_.data_bits) != SP_OK ||
      sp_set_parity(port_, Parity(s_.parity)) != SP_OK ||
      sp_set_stopbits(port_, s_.stop_bits) != SP_OK ||
      sp_set_flowcontrol(port_, FlowControl(s_.flow_control)) != SP_OK ||
      sp_get_port_handle(port_, &fd) != SP_OK || !SetNonBlocking(fd)) {
    *error = s_.device + ": cannot set the line up: " + SpError();
    // Comes after SpError, because closing the port could disturb the error being reported.
    Release();
    return -1;
  }
  return fd;
}

void SerialChannel::Release() {
  if (port_ == nullptr) return;
  sp_close(port_);
  sp_free_port(port_);
  // The null marks the port as freed, so a repeated Release returns early.
  port_ = nullptr;
}

}  // namespace pbxhost
