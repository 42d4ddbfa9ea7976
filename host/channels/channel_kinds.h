// The four kinds of channel that MakeChannel makes, one file each, and the
// few helpers they share. Internal to the channels room: the rest of the
// host knows only Channel.
#pragma once

#include <string>
#include <vector>

#include "host/channels/channel.h"

struct addrinfo;
struct sp_port;

namespace pbxhost {

// "what: " and the text of errno.
std::string ErrnoText(const std::string& what);

// No delay for small writes, and keep-alive probes that find a peer that
// vanished without closing (a powered-off terminal server or exchange).
void TuneTcp(int fd);

// A serial line through libserialport, which knows each platform's way of
// setting speed, framing and flow control. Reading and writing go through its
// descriptor so that a stop can wake a waiting read (serial_channel.cpp).
class SerialChannel final : public Channel {
 public:
  SerialChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
                Note note, Clock& clock)
      : Channel(timeout, std::move(stops), std::move(note), clock), s_(s) {}
  ~SerialChannel() override;

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override;
  void Disconnect(int) override { Release(); }

 private:
  void Release();

  ChannelSettings s_;
  sp_port* port_ = nullptr;
};

// A terminal device that is not a serial port (libserialport only knows
// those): the slave side of a pseudo-terminal, set raw so that the line
// discipline neither echoes nor edits (pty_channel.cpp).
class PtyChannel final : public Channel {
 public:
  PtyChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
             Note note, Clock& clock)
      : Channel(timeout, std::move(stops), std::move(note), clock), s_(s) {}
  ~PtyChannel() override { Close(); }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override;

 private:
  ChannelSettings s_;
};

// A raw TCP connection to a terminal server's port. Keep-alive probes find a
// peer that vanished without closing (tcp_channel.cpp).
class TcpChannel final : public Channel {
 public:
  TcpChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
             Note note, Clock& clock)
      : Channel(timeout, std::move(stops), std::move(note), clock), s_(s) {}
  ~TcpChannel() override { Close(); }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override;

 private:
  int ConnectOne(const addrinfo* a, std::string* error);

  ChannelSettings s_;
};

// A TCP port that the exchange connects to, to push its records. The
// listener lives as long as the channel; each connection is one "open"
// (listen_channel.cpp).
class ListenChannel final : public Channel {
 public:
  ListenChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
                Note note, Clock& clock)
      : Channel(timeout, std::move(stops), std::move(note), clock), s_(s) {}
  ~ListenChannel() override;

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  bool Prepare(std::string* error) override;
  int Connect(std::string* error) override;
  int ArrivalFd() const override { return listener_; }

 private:
  ChannelSettings s_;
  int listener_ = -1;
  std::string peer_;
};

}  // namespace pbxhost
