#pragma once
// The receiver of subscribed messages, shared by every backend.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace camdrv::mq {

// Called with the message's topic text, that topic split at the backend's separator by the
// subscription's splitN (see SplitN), and the payload. The payload view is valid for the call
// only. Backends call handlers on tasks of their own, possibly several at once.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::string_view payload)>;

}  // namespace camdrv::mq
