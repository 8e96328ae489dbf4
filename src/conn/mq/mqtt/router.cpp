#include "conn/mq/mqtt/router.h"

#include <algorithm>

#include "conn/mq/mqtt/topic_filter.h"

namespace camdrv::mq {

uint64_t Router::Add(std::string filter, Handler handler, int64_t splitN) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  for (auto& r : routes_) {
    if (r.filter == filter) {
      r.id = id;
      r.handler = std::move(handler);
      r.splitN = splitN;
      return id;
    }
  }
  routes_.push_back(Route{id, std::move(filter), std::move(handler), splitN});
  return id;
}

void Router::RemoveId(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [id](const Route& r) { return r.id == id; });
}

bool Router::Remove(std::string_view filter) {
  std::lock_guard lock(mu_);
  return std::erase_if(routes_, [filter](const Route& r) { return r.filter == filter; }) > 0;
}

void Router::Clear() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

std::vector<Router::Route> Router::Match(std::string_view topic) const {
  std::vector<Route> out;
  std::lock_guard lock(mu_);
  for (const auto& r : routes_) {
    if (FilterMatches(r.filter, topic)) out.push_back(r);
  }
  return out;
}

size_t Router::size() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

}  // namespace camdrv::mq
