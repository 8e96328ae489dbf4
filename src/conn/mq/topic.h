#pragma once
// Topics travel through MQ as lists of segments; each backend joins them with its own separator
// and splits received topics back into parts for the Handler.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace camdrv::mq {

inline constexpr std::string_view kMQTTSeparator = "/";
inline constexpr std::string_view kKafkaSeparator = "/";
inline constexpr std::string_view kAMQPSeparator = ".";

// The segments joined with sep, unchanged and unescaped; an empty list joins to "".
std::string JoinSegments(const std::vector<std::string>& segments, std::string_view sep);

// The split-count rule of Handler parts: n > 0 gives at most n pieces, the last holding the
// unsplit rest; n == 0 gives an empty list; n < 0 gives every piece. Splitting "" gives one
// empty piece (for n != 0).
std::vector<std::string> SplitN(std::string_view text, std::string_view sep, int64_t n);

}  // namespace camdrv::mq
