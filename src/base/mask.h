#pragma once
// Keeps the credentials of addresses out of texts that are logged:
// "rtsp://admin:secret@10.0.0.9/live" becomes "rtsp://******@10.0.0.9/live".
// Every address of the form scheme://user[:password]@host in the text is
// masked, also inside JSON texts whose slashes are escaped ("http:\/\/...").
// The credentials run to the last "@" before the address's query, fragment or
// end, so a password holding a raw "@" or "/" is masked whole; an "@" in a
// path masks more than needed. When in doubt more is masked, never less.
#include <string>
#include <string_view>

namespace camdrv::base {

std::string MaskAddressCredentials(std::string_view text);

}  // namespace camdrv::base
