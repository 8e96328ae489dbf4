/*
 * Helpers for the AMQP backend: they convert between strings and the library's byte spans, turn
 * library statuses and RPC replies into errors, format host and port text, convert durations for
 * timeval and poll, and dial a TCP connection. Dial can be cut short by the shared stop flag,
 * which it watches through the shared wake descriptor.
 */
#include "conn/mq/amqp/shared.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fmt.h"

namespace camdrv::mq::rabbitmq {

// The result points into s's own memory, so it is valid only while that storage lives; the
// const_cast is needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
// An empty span may carry a null pointer, so it is never read.
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

base::Error StatusError(int status) { return base::New(amqp_error_string2(status)); }

bool NothingWritten(int status) {
  return status == AMQP_STATUS_BAD_AMQP_DATA || status == AMQP_STATUS_TABLE_TOO_BIG ||
         status == AMQP_STATUS_INVALID_PARAMETER || status == AMQP_STATUS_UNKNOWN_METHOD ||
         status == AMQP_STATUS_UNKNOWN_CLASS;
}

base::Error BlockedError(const std::string& reason) {
  return base::New("broker blocked the connection: " + reason);
}

base::Error BlockedUnknownError(const std::string& reason) {
  return base::New("broker blocked the connection: " + reason + ", " + kOutcomeUnknown);
}

// Returns at the first name over kMaxName; any names after it are not checked.
base::Error CheckNames(std::initializer_list<std::pair<const char*, const std::string*>> names) {
  for (const auto& [field, value] : names) {
    if (value->size() > kMaxName) {
      return base::New(base::Sprintf("%s longer than %d bytes (%d)", field, kMaxName,
                                     value->size()));
    }
  }
  return base::Error();
}

base::Error ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return base::Error();
    case AMQP_RESPONSE_NONE:
      return base::New("missing AMQP reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  // Only a connection close is decoded into its code and text; any other server method is reported
  // by its id alone.
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    return base::New(base::Sprintf("server connection error %d, message: %s", m->reply_code,
                                   Text(m->reply_text)));
  }
  return base::New(base::Sprintf("unexpected server method %d", r.reply.id));
}

// A negative duration becomes zero; 2.5 s gives {2, 500000}.
timeval TimevalOf(Clock::duration d) {
  auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The clamp to at most one second makes a poll wake regularly to recheck the stop flag and the
// deadline; 5 s gives 1000, a past deadline gives 0.
int PollMillis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
}

// "[::1]" gives "::1"; text without both brackets is returned unchanged.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Brackets are added back when the host has a colon: ("[::1]", 5672) gives "[::1]:5672", and
// ("broker", 5672) gives "broker:5672".
std::string HostPort(const std::string& host, int64_t port) {
  std::string bare = BareHost(host);
  if (bare.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", bare, port);
  return base::Sprintf("%s:%d", bare, port);
}

base::Error Dial(const std::string& host, int port, Clock::time_point deadline,
                 const Shared& shared, int* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::New(base::Sprintf("hostname lookup failed: %s", ::gai_strerror(rc)));
  }
  base::Error last = base::New("no address");
  // The addresses are tried in order, and the error of the last one that failed is returned.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::New(std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // The socket is nonblocking, so the connect finishes in the background; the loop ends on the
    // stop flag (ECANCELED), the deadline (ETIMEDOUT) or the socket's final status.
    while (err == EINPROGRESS || err == EINTR) {
      if (shared.stopping.load()) {
        err = ECANCELED;
        break;
      }
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        err = ETIMEDOUT;
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {shared.wake_fd, POLLIN, 0}};
      ::poll(fds, 2, PollMillis(deadline - now));
      // The wake descriptor is drained so the next poll does not return at once; the stop flag is
      // checked at the top of the loop.
      if (fds[1].revents & POLLIN) shared.Drain();
      if (fds[0].revents) {
        socklen_t len = sizeof err;
        // SO_ERROR holds the connect's result: 0 ends the loop with success, and any other error
        // ends this address.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      *out = fd;
      return base::Error();
    }
    ::close(fd);
    // A stop ends the whole dial with kClosed rather than moving on to the next address.
    if (err == ECANCELED) {
      ::freeaddrinfo(found);
      return base::New(kClosed);
    }
    last = base::New(std::strerror(err));
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace camdrv::mq::rabbitmq
