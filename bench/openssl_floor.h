// The OpenSSL primitives of the verification floors (verify_bench.cpp,
// collateral_bench.cpp): bare calls, no checks of their own.
#ifndef TDX_EVIDENCE_BENCH_OPENSSL_FLOOR_H_
#define TDX_EVIDENCE_BENCH_OPENSSL_FLOOR_H_

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tdx::bench {

// An ECDSA P-256 / SHA-256 verification of r || s.
inline bool verifyRS(EVP_PKEY* key, const std::uint8_t* message, std::size_t size, const std::uint8_t* rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derSize), message, size) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

// A P-256 public key from its raw x || y form.
inline EVP_PKEY* rawKey(const std::uint8_t* xy) {
  std::array<unsigned char, 65> point{};
  point[0] = 0x04;
  std::copy(xy, xy + 64, point.begin() + 1);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

}  // namespace tdx::bench

#endif  // TDX_EVIDENCE_BENCH_OPENSSL_FLOOR_H_
