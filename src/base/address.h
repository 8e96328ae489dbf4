#pragma once
// The one reader of an address's authority ("scheme://userinfo@host:port"),
// shared by the camera probe, which sends the user information as the
// camera's login, and by the masking of records, which hides it: whatever is
// sent as credentials is what every record hides, on every input.
//
// The user information runs to the last "@" before the host. Where the host
// starts is read this way, the authority starting after "//" and the address
// ending at the end of its text (for an address inside a JSON string, at the
// string's closing quote):
//  1. The plain reading: the authority ends at the first "/", "?" or "#";
//     the user information runs to its last "@" (none without one). Blanks,
//     quotes and the like are a password's characters, not an end.
//  2. When the host of the plain reading cannot be a host[:port] ("admin:a"
//     of "rtsp://admin:a/b@cam/1"), a "/", "?" or "#" stands inside the
//     password: the user information runs to the first later "@" that is
//     followed by a host[:port] (so by "/", "?", "#" or the end), or, when no
//     "@" is, to the last "@" of the address. When in doubt more is hidden.
//  3. When the host[:port] of the plain reading could as well stand in a
//     password ("admin:12" of "http://admin:12/x@cam/live", "s" of
//     "http://admin:p@s/s@cam/live"), the user information runs to the first
//     later "@" that is followed by a host[:port] and then a "/", provided
//     the text before it holds a ":" (a password) and no "://" (another
//     address). An "@" in the last segment of a path, before its query or
//     fragment ("http://u:p@cam:80/live@2x.m3u8?t=1"), or in a query holding
//     an address stays the path's. A bracketed IPv6 host of the plain
//     reading is the host.
// So a raw "@", blank or quote may stand anywhere in the user information;
// a raw "/", "?" or "#" in a user name needs a password after it, and in the
// password of an address without a path after its host it must not follow a
// host-like "user:digits" ("tcp://admin:12/34@broker"): "%2F", "%3F" and
// "%23" are read alike everywhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace camdrv::base {

// How the text holding an address is written. kJson: JSON's escapes ("\/",
// "\u0040", "\"", ...) stand for the character they escape, and a raw quote
// or control character ends the address (the string's end); kPlain: every
// byte is itself and the address runs to the end of the text.
enum class AddressText { kPlain, kJson };

struct Authority {
  static constexpr size_t npos = std::string_view::npos;
  size_t begin = 0;      // the first byte after "//"
  size_t userEnd = npos;  // the "@" that ends the user information; npos: none
  size_t end = 0;        // where the authority ends (its "/", "?", "#", or the address's end)
};

// Reads the authority of the address whose "//" ends at begin in text.
Authority ReadAuthority(std::string_view text, size_t begin, AddressText form);

// The offset just after the "://" at i of text when a scheme's character
// stands before it (the "://" written with JSON's escapes, "\/" or
// "\u003a", too when form is kJson); npos otherwise.
size_t SchemeSeparatorEnd(std::string_view text, size_t i, AddressText form);

// The offset just after the "//" that starts an address's authority: after
// "scheme://" at the start of text, or after a leading "//" (a reference
// without a scheme); npos when text starts with neither.
size_t AuthorityBegin(std::string_view text);

// The address in text (plain) with its user information, as ReadAuthority
// finds it, percent-encoded for a parser that splits the authority at its
// FIRST "@" and at any "/", "?" or "#" (as libcurl's does): every byte that
// could be read as a delimiter, or is no URL character, becomes "%XX";
// escapes already written ("%40") are kept. An address without user
// information comes back as it is.
std::string AddressCredentialsEncoded(std::string_view text);

}  // namespace camdrv::base
