#include "base/mask.h"

#include "base/record.h"

namespace camdrv::base {

std::string MaskAddressCredentials(std::string_view s, AddressText form) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < s.size()) {
    // A plain address may also be a reference without a scheme ("//u:p@cam/x").
    size_t start = i == 0 && form == AddressText::kPlain ? AuthorityBegin(s) : SchemeSeparatorEnd(s, i, form);
    if (start == Authority::npos) {
      ++i;
      continue;
    }
    // The reader the probe takes its credentials from, so what it sends is
    // what is hidden here.
    Authority a = ReadAuthority(s, start, form);
    if (a.userEnd != Authority::npos && a.userEnd > start && start >= copied) {
      out.append(s.substr(copied, start - copied));
      out.append(kSecretMask);
      copied = a.userEnd;
    }
    // An address inside this one's path or query is masked on its own.
    i = start;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace camdrv::base
