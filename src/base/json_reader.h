#pragma once
// JSON reading with the platform decoder's rules:
//   - a document that is not well-formed fails before anything is filled, with
//     the platform's syntax error texts ("unexpected end of JSON input",
//     "invalid character 'x' looking for beginning of value", ...);
//   - an object member fills the record field whose JSON key equals it, else the
//     first one whose key equals it without regard to letter case; members
//     without a field are skipped;
//   - null makes a std::optional, std::shared_ptr, list, map or Value absent
//     (empty) and leaves every other field as it is;
//   - into a Value: objects become Map, arrays List, texts String, numbers
//     Float64, booleans Bool, null Null;
//   - a value of the wrong JSON type, a fraction or an overflow for an integer
//     field, a number beyond a float's range, or bad base64 for a byte list
//     makes the reading fail, but the rest of the document is read first; the
//     first such error is returned ("json: cannot unmarshal string into Go
//     struct field Instance.id of type int64");
//   - texts keep each byte that is not valid UTF-8 as U+FFFD; unpaired surrogate
//     escapes read as U+FFFD;
//   - Bytes read base64 text (or an array of numbers), Duration integer
//     nanoseconds.
// Records merge: fields the document does not mention keep their values, as do
// the elements of a list that the document's array reaches. Map entries are
// replaced whole.
#include <string_view>

#include "base/error.h"
#include "base/json_reader_detail.h"

namespace camdrv::base::json {

template <class T>
Error Unmarshal(std::string_view doc, T* out) {
  if (out == nullptr) return New("json: Unmarshal(nil *" + detail::GoType<T>() + ")");
  detail::Document d;
  if (Error e = detail::Parse(doc, &d)) return e;
  detail::Binder b(d);
  detail::Bind(b, 0, out);
  return b.TakeError();
}

}  // namespace camdrv::base::json
