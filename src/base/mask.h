#pragma once
// Keeps the credentials of addresses out of texts that are logged:
// "rtsp://admin:secret@10.0.0.9/live" becomes "rtsp://******@10.0.0.9/live".
// Every address of the form scheme://user[:password]@host in the text is
// masked, also inside JSON texts that escape its characters ("http:\/\/...",
// "\u0040" for the "@").
//
// The credentials hidden are the user information as base/address.h's
// reader finds it, the reader the camera probe takes the login it sends
// from: so whatever is sent as credentials is hidden. Inside a JSON string an
// address runs to the string's closing quote (a blank, a "'" or an escaped
// quote is a password's character); in other text to a raw quote, a control
// character or the text's end. When in doubt more is masked, never less.
#include <string>
#include <string_view>

#include "base/address.h"

namespace camdrv::base {

// form kPlain reads text as one address written plainly (a raw quote is a
// password's character; "//" may start it without a scheme), as the probe
// reads the address it is given.
std::string MaskAddressCredentials(std::string_view text, AddressText form = AddressText::kJson);

}  // namespace camdrv::base
