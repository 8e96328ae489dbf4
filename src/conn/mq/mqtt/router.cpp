/*
 * Holds the subscription routes under one mutex, one route per filter text. Add reports what it
 * replaced so that Undo can restore it while the route still carries Add's id. Match returns
 * copies of the matching routes in the order they were first added.
 */
#include "conn/mq/mqtt/router.h"

#include <algorithm>

#include "conn/mq/mqtt/topic_filter.h"

namespace camdrv::mq {

Router::Added Router::Add(std::string filter, Handler handler, int64_t splitN) {
  std::lock_guard lock(mu_);
  Added added{next_id_++, std::nullopt};
  for (auto& r : routes_) {
    if (r.filter == filter) {
      added.replaced = r;
      // The route takes the new id, so an Undo of an earlier Add now finds nothing here.
      r.id = added.id;
      r.handler = std::move(handler);
      r.splitN = splitN;
      return added;
    }
  }
  routes_.push_back(Route{added.id, std::move(filter), std::move(handler), splitN});
  return added;
}

void Router::Undo(const Added& added) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.id == added.id; });
  // A later Add, Remove or Clear already changed this filter, so it is left as it is.
  if (it == routes_.end()) return;
  if (added.replaced) {
    *it = *added.replaced;
  } else {
    routes_.erase(it);
  }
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
