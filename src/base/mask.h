#pragma once
// Keeps the credentials of addresses out of texts that are logged:
// "rtsp://admin:secret@10.0.0.9/live" becomes "rtsp://******@10.0.0.9/live".
// Every address of the form scheme://user[:password]@host in the text is
// masked, also inside JSON texts that escape its characters ("http:\/\/...",
// "\u0040" for the "@").
//
// The authority is what stands between "scheme://" and the first "/", "?" or
// "#"; the credentials run to its last "@", so "http://cam/live@2x.m3u8"
// keeps its host and a password holding a raw "@" is masked whole. An
// authority that cannot be a host[:port] ("admin:a" of
// "rtsp://admin:a/b@cam/1") means a raw "/", "?" or "#" inside a password:
// then the credentials run to the last "@" of the whole address. When in
// doubt more is masked, never less.
#include <string>
#include <string_view>

namespace camdrv::base {

std::string MaskAddressCredentials(std::string_view text);

}  // namespace camdrv::base
