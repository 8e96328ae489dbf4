#pragma once
// The device-table caches that start requests fill and the data-point writers
// read: device -> its table, and device -> every table that lists it. A start
// request replaces both at once, together with the group id, under cacheLock;
// readers hold the lock shared only for their look-ups.
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/result.h"

namespace camdrv::driver {

struct DeviceTables {
  mutable std::shared_mutex cacheLock;
  std::unordered_map<std::string, std::string> cacheConfig;
  std::unordered_map<std::string, std::unordered_set<std::string>> cacheConfigNum;

  // The table of a device for a record that names none:
  // "传入表id为空且未在配置中找到" when no table lists it,
  // "传入表id为空且在配置中找到多个表id" when several do.
  base::Result<std::string> Resolve(const std::string& device) const {
    std::shared_lock<std::shared_mutex> l(cacheLock);
    auto it = cacheConfig.find(device);
    if (it == cacheConfig.end()) return base::New("传入表id为空且未在配置中找到");
    auto n = cacheConfigNum.find(device);
    if (n != cacheConfigNum.end() && n->second.size() > 1) return base::New("传入表id为空且在配置中找到多个表id");
    return it->second;
  }
};

}  // namespace camdrv::driver
