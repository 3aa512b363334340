#include "norvo/push/p256_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>

namespace norvo {
namespace {

using platform::Bytes;
using platform::ByteView;
using platform::SecretBytes;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

constexpr char kGroupName[] = "prime256v1";
constexpr std::uint8_t kUncompressed = 0x04;

// The curve, made once: its precomputation is the same for every key.
const EC_GROUP* group() {
  static const GroupPtr made(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return made.get();
}

bool hasPointShape(ByteView point) {
  return point.size() == p256PointLength && point[0] == kUncompressed;
}

// An OpenSSL key object holding only the public `point` (checked on the curve by OpenSSL as
// it is read).
PkeyPtr publicKeyOf(ByteView point) {
  if (!hasPointShape(point)) return nullptr;
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return nullptr;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return PkeyPtr(key);
}

}  // namespace

bool isP256Point(ByteView point) {
  if (!hasPointShape(point)) return false;
  // EC_POINT_oct2point refuses coordinates that are not on the curve.
  PointPtr decoded(EC_POINT_new(group()));
  return decoded &&
         EC_POINT_oct2point(group(), decoded.get(), point.data(), point.size(), nullptr) == 1;
}

std::optional<P256PrivateKey> P256PrivateKey::adopt(EVP_PKEY* raw) {
  PkeyPtr key(raw);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::nullopt;
  std::array<char, 32> curve{};
  std::size_t curveLength = 0;
  if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.data(),
                                      curve.size(), &curveLength) ||
      std::string_view(curve.data(), curveLength) != kGroupName)
    return std::nullopt;
  // Public points come out uncompressed, whatever form a PEM file chose.
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 "uncompressed");
  Bytes point(p256PointLength);
  std::size_t pointLength = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size(), &pointLength) ||
      pointLength != p256PointLength || point[0] != kUncompressed)
    return std::nullopt;
  return P256PrivateKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), std::move(point));
}

std::optional<P256PrivateKey> P256PrivateKey::generate() { return adopt(EVP_EC_gen(kGroupName)); }

std::optional<P256PrivateKey> P256PrivateKey::fromScalar(ByteView scalar) {
  if (scalar.size() != 32) return std::nullopt;
  BnPtr secret(BN_secure_new());
  if (!secret || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), secret.get()))
    return std::nullopt;
  if (BN_is_zero(secret.get()) || BN_cmp(secret.get(), EC_GROUP_get0_order(group())) >= 0)
    return std::nullopt;
  // OpenSSL does not derive the public point when a key is made from its scalar alone.
  PointPtr publicPoint(EC_POINT_new(group()));
  Bytes point(p256PointLength);
  if (!publicPoint ||
      !EC_POINT_mul(group(), publicPoint.get(), secret.get(), nullptr, nullptr, nullptr) ||
      EC_POINT_point2oct(group(), publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), nullptr) != p256PointLength)
    return std::nullopt;
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return std::nullopt;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return std::nullopt;
  return adopt(key);
}

std::optional<P256PrivateKey> P256PrivateKey::fromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // An empty passphrase callback: an encrypted key file is refused, never prompted for.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) return std::nullopt;
  return adopt(key);
}

platform::SecretText P256PrivateKey::pem() const {
  platform::SecretText text;
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      !PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return text;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length > 0) text.append(std::string_view(data, static_cast<std::size_t>(length)));
  return text;
}

std::optional<SecretBytes> P256PrivateKey::sharedSecret(ByteView peerPoint) const {
  PkeyPtr peer = publicKeyOf(peerPoint);
  if (!peer) return std::nullopt;
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t length = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), /*validate_peer=*/0) <= 0 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) <= 0)
    return std::nullopt;
  SecretBytes secret(length);
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) <= 0) return std::nullopt;
  secret.resize(length);
  return secret;
}

std::optional<Bytes> P256PrivateKey::signEs256(ByteView data) const {
  MdCtxPtr context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                            nullptr) <= 0 ||
      EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) <= 0)
    return std::nullopt;
  Bytes der(length);
  if (EVP_DigestSign(context.get(), der.data(), &length, data.data(), data.size()) <= 0)
    return std::nullopt;
  // OpenSSL writes DER; JSON Web Signatures take R and S side by side, 32 bytes each.
  const unsigned char* from = der.data();
  SigPtr signature(d2i_ECDSA_SIG(nullptr, &from, static_cast<long>(length)));
  if (!signature) return std::nullopt;
  Bytes raw(es256SignatureLength);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) != 32)
    return std::nullopt;
  return raw;
}

}  // namespace norvo
