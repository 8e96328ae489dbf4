#pragma once
// Our own subscription table. The client library hands every received message to one callback;
// this table finds every subscription whose filter matches the message's topic, so that each of
// their handlers gets it (a message on a/b reaches both a/# and a/b).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conn/mq/handler.h"

namespace camdrv::mq {

class Router {
 public:
  struct Route {
    uint64_t id = 0;
    std::string filter;
    Handler handler;
    int64_t splitN = 0;
  };

  // What Add did, so that a subscription the broker refuses can be taken back.
  struct Added {
    uint64_t id = 0;                // the id of the new or replacing route
    std::optional<Route> replaced;  // the route of the same filter that it replaced
  };

  // Adds a route, or replaces the handler of the route with the same filter text (the broker
  // keeps one subscription per filter, so there is one route per filter too).
  Added Add(std::string filter, Handler handler, int64_t splitN);

  // Takes back what Add did, as long as its route is still there (not replaced or removed
  // since): the route it replaced comes back as it was, or else the new route goes.
  void Undo(const Added& added);

  // Removes the route whose filter text equals filter; true when there was one.
  bool Remove(std::string_view filter);

  // Drops every route (the broker forgets a clean session's subscriptions when the connection
  // ends).
  void Clear();

  // Copies of the routes whose filters match topic, in the order they were first added.
  std::vector<Route> Match(std::string_view topic) const;

  size_t size() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::vector<Route> routes_;
};

}  // namespace camdrv::mq
