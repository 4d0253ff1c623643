// Ownership of a C library's objects (libcrypto's, above all): a
// std::unique_ptr whose deleter is the library's free function, as
// ownedBy<EVP_PKEY, EVP_PKEY_free>.
#ifndef TDX_EVIDENCE_SUPPORT_OWNED_BY_H_
#define TDX_EVIDENCE_SUPPORT_OWNED_BY_H_

#include <memory>

namespace tdx {

template <typename T, void (*Free)(T*)>
struct freeWith {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using ownedBy = std::unique_ptr<T, freeWith<T, Free>>;

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_OWNED_BY_H_
