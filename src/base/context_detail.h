#pragma once
// Internal to the context (context.h): the names its inline parts need. The signal
// and the node chain themselves are defined in context.cpp.

namespace camdrv::base::ctxdetail {

struct CancelState;
struct Node;
template <class Key>
inline const char key_tag = 0;  // one address per key type

}  // namespace camdrv::base::ctxdetail
