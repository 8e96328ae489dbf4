#include "amqp_peer.h"

#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <thread>

namespace camdrv::fakes {

namespace {
// Borrows the string's buffer without copying, so the result is valid only while s lives; each
// caller passes it straight into one library call.
amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
// A zero length may come with a null pointer, which is never read.
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}
}  // namespace

AMQPPeer::~AMQPPeer() {
  if (!conn_) return;
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

// Reads the reply of the last RPC on conn_, so it must directly follow the call it checks.
std::string AMQPPeer::Check(const char* what) { return Check(what, amqp_get_rpc_reply(conn_)); }

// Server closes carry the broker's own reply text; other server methods get only a generic
// message.
std::string AMQPPeer::Check(const char* what, const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return std::string(what) + ": " + amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return std::string(what) + ": " + Text(m->reply_text);
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return std::string(what) + ": " + Text(m->reply_text);
      }
      return std::string(what) + ": server exception";
    default:
      return std::string(what) + ": no reply";
  }
}

std::string AMQPPeer::Connect(int port) {
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (!socket) return "no socket";
  timeval limit{20, 0};
  if (int st = amqp_socket_open_noblock(socket, "127.0.0.1", port, &limit); st != AMQP_STATUS_OK) {
    return std::string("connect: ") + amqp_error_string2(st);
  }
  // Channel max 0 and heartbeat 0 ask for no channel limit and no heartbeats; the frame size is
  // the library default.
  amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                                  "guest", "guest");
  if (auto err = Check("login", r); !err.empty()) return err;
  timeval reply{20, 0};
  // From here on, each RPC gives up after 20 seconds instead of blocking.
  amqp_set_rpc_timeout(conn_, &reply);
  amqp_channel_open(conn_, 1);
  return Check("channel open");
}

std::string AMQPPeer::DeclareExchange(const std::string& name, const std::string& kind) {
  // Not passive, durable, not auto-deleted, not internal.
  amqp_exchange_declare(conn_, 1, Bytes(name), Bytes(kind), 0, 1, 0, 0, amqp_empty_table);
  return Check("exchange declare");
}

std::string AMQPPeer::DeclareQueue(const std::string& name) {
  // Exclusive and auto-deleted: only this connection can use it, and it goes when unused.
  amqp_queue_declare(conn_, 1, Bytes(name), 0, 0, 1, 1, amqp_empty_table);
  return Check("queue declare");
}

std::string AMQPPeer::DeclareSharedQueue(const std::string& name) {
  // Not exclusive, so other connections, such as a fresh peer made only to count, can reach it;
  // still auto-deleted.
  amqp_queue_declare(conn_, 1, Bytes(name), 0, 1, 0, 1, amqp_empty_table);
  return Check("queue declare");
}

int64_t AMQPPeer::MessageCount(const std::string& queue) {
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_, 1, Bytes(queue), /*passive=*/1, 0, 0, 0, amqp_empty_table);
  if (!ok) return -1;
  int64_t n = ok->message_count;
  amqp_maybe_release_buffers(conn_);
  return n;
}

std::string AMQPPeer::Bind(const std::string& queue, const std::string& exchange,
                           const std::string& key) {
  amqp_queue_bind(conn_, 1, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
  return Check("queue bind");
}

std::string AMQPPeer::Publish(const std::string& exchange, const std::string& key,
                              const std::string& body) {
  // Not mandatory, not immediate, no properties; success means the frames were written, not that
  // the broker accepted them.
  int st = amqp_basic_publish(conn_, 1, Bytes(exchange), Bytes(key), 0, 0, nullptr, Bytes(body));
  if (st != AMQP_STATUS_OK) return std::string("publish: ") + amqp_error_string2(st);
  return "";
}

std::string AMQPPeer::PublishNumbered(const std::string& exchange, const std::string& key,
                                      int count) {
  for (int i = 0; i < count; ++i) {
    std::string body = std::to_string(i);
    if (auto err = Publish(exchange, key, body); !err.empty()) return err;
    // The broker's answers (flow, heartbeats) pile up otherwise.
    if (i % 1000 == 999) amqp_maybe_release_buffers(conn_);
  }
  return "";
}

std::optional<AMQPMessage> AMQPPeer::Get(const std::string& queue,
                                         std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // no_ack=1, so a fetched message leaves the queue at once.
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, Bytes(queue), /*no_ack=*/1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
      AMQPMessage m;
      m.exchange = Text(ok->exchange);
      m.routing_key = Text(ok->routing_key);
      amqp_message_t msg;
      // The content follows the get-ok in its own frames, read here.
      if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL)
        return std::nullopt;
      m.body = Text(msg.body);
      // The flags tell which properties were sent; content type and delivery mode are copied only
      // when present.
      m.flags = msg.properties._flags;
      if (m.flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
        m.content_type = Text(msg.properties.content_type);
      if (m.flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.delivery_mode = msg.properties.delivery_mode;
      amqp_destroy_message(&msg);
      amqp_maybe_release_buffers(conn_);
      return m;
    }
    // An empty answer: wait 20 ms and ask again until the bound passes.
    amqp_maybe_release_buffers(conn_);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace camdrv::fakes
