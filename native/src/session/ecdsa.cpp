/*
 * Holds a P-256 ECDSA signing key as its raw scalar, its uncompressed public point and an OpenSSL
 * EVP_PKEY built from both. generate draws random scalars until from_scalar accepts one.
 * from_scalar checks the range, computes the public point and imports scalar and point as a key
 * pair through OSSL_PARAM. sign_der signs a message with SHA-256 and returns the DER signature.
 * Key sits behind a unique_ptr, so a SigningKey moves without copying the key material and one
 * owner frees the EVP_PKEY.
 */
#include "native/src/session/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "framework/sys.h"
#include "framework/wipe.h"

namespace wexo_desktop_native::session::ecdsa {
namespace {

using framework::fail;

framework::Error take_error() {
  return framework::Error::from_openssl("");
}

// Adapts an OpenSSL free function for unique_ptr; BN_clear_free zeroes the number before freeing
// it.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
// The private number is a secure BIGNUM, so the built parameters keep their copy of it in the part
// that OSSL_PARAM_free wipes.
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// The curve, made once and then only read (which OpenSSL allows from several threads).
const EC_GROUP* p256() {
  // If the group cannot be made, the null pointer is kept, and from_scalar then refuses every
  // scalar.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

}  // namespace

struct SigningKey::Key {
  util::SecretBytes scalar;
  std::array<std::uint8_t, POINT_SIZE> point{};
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }  // OpenSSL clears the private number as it frees it
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

framework::Result<SigningKey> SigningKey::generate() {
  std::vector<std::uint8_t> scalar(SCALAR_SIZE);
  // A uniform number from 1 to n - 1: out-of-range draws (about one in 2^32) are drawn again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Each draw refills the whole buffer; on a draw failure the buffer is wiped and the system
    // error passed on.
    if (auto drawn = framework::sys::random_bytes(scalar); !drawn) {
      framework::wipe(scalar);
      return fail(std::move(drawn).error());
    }
    // from_scalar gives nullopt both for an out-of-range number and for an OpenSSL failure, so
    // repeated OpenSSL failures use up all 64 attempts and end with the range error.
    if (auto key = from_scalar(scalar)) {
      framework::wipe(scalar);
      return std::move(*key);
    }
  }
  framework::wipe(scalar);
  return fail(framework::Error("no key number in range was drawn"));
}

std::optional<SigningKey> SigningKey::from_scalar(std::span<const std::uint8_t> scalar) {
  const EC_GROUP* group = p256();
  if (scalar.size() != SCALAR_SIZE || group == nullptr) return std::nullopt;
  BnPtr priv(BN_secure_new());
  // BN_bin2bn reads the bytes big-endian; zero and anything at or above the group order n are
  // refused, leaving 1 to n − 1.
  if (!priv || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), priv.get()) == nullptr ||
      BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group)) >= 0) {
    // The queue is cleared so that a refused draw leaves no OpenSSL error behind for a later
    // report.
    ERR_clear_error();
    return std::nullopt;
  }
  // The flag makes OpenSSL use its constant-time paths with the private number, such as the
  // multiplication below.
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);

  auto key = std::make_unique<Key>();
  PointPtr point(EC_POINT_new(group));
  // With only the scalar given, EC_POINT_mul computes priv·G. point2oct must write exactly
  // POINT_SIZE bytes in uncompressed form, a 0x04 byte followed by x and y.
  if (!point || EC_POINT_mul(group, point.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, key->point.data(),
                         key->point.size(), nullptr) != POINT_SIZE) {
    ERR_clear_error();
    return std::nullopt;
  }

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  ParamPtr params;
  // The group name, private number and public point together let EVP_PKEY_fromdata build a full
  // key pair, without OpenSSL recomputing the point.
  if (bld &&
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key->point.data(),
                                       key->point.size()) == 1) {
    params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key->pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The scalar is copied into Key only after every OpenSSL step has succeeded.
  key->scalar = util::SecretBytes(scalar.data(), scalar.size());
  return SigningKey(std::move(key));
}

const util::SecretBytes& SigningKey::scalar() const {
  return key_->scalar;
}

const std::array<std::uint8_t, POINT_SIZE>& SigningKey::public_point() const {
  return key_->point;
}

framework::Result<std::vector<std::uint8_t>> SigningKey::sign_der(
    std::span<const std::uint8_t> message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1)
    return fail(take_error());
  // The first call, with a null buffer, gives the largest length; the second writes the signature.
  // A DER ECDSA signature can be shorter than that length, depending on the leading bytes of r and
  // s, hence the resize.
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    return fail(take_error());
  std::vector<std::uint8_t> der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1)
    return fail(take_error());
  der.resize(length);
  return der;
}

}  // namespace wexo_desktop_native::session::ecdsa
