// Encryption for a push subscription plus its Authorization header, beside its floor: one
// P-256 key generation, one ECDH, the HKDF steps and AES-128-GCM over the same bytes, through
// OpenSSL directly. The floor is what every sender pays per message (a fresh key pair is the
// point of the scheme); the ratio to it is what the library adds.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "norvo/platform/crypto.hpp"
#include "norvo/push/payload.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/vapid_authorizer.hpp"
#include "norvo/push/web_push_encryption.hpp"
#include "norvo/push/web_push_receiver.hpp"

namespace norvo::bench {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what);
  std::abort();
}

constexpr std::string_view kEndpoint = "https://push.example.net/wpush/v2/gAAAAABk";

// A device and its subscription, and the payload a server sends it: a sealed typical message.
struct Inputs {
  Inputs() {
    auto key = P256PrivateKey::generate();
    if (!key) die("device key");
    device.emplace(*WebPushReceiver::create(std::move(*key), platform::SecretBytes(16, 0x5a)));
    subscription = {std::string(kEndpoint), device->publicPoint(), device->auth(), std::nullopt};
    const auto sealed = PushPayload::seal(typicalMessage(std::chrono::system_clock::now()), kKeyID,
                                          keyFilledWith(0x11));
    if (!sealed) die("payload");
    payload = *sealed;
  }
  std::optional<WebPushReceiver> device;
  PushSubscription subscription;
  std::string payload;
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

// ---- The floor ----

EVP_PKEY* peerKey(const platform::Bytes& point) {
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!key) die("peer key");
  return key;
}

using Digest = std::array<unsigned char, 32>;

Digest hmac(const unsigned char* key, std::size_t keyLength, const unsigned char* data,
            std::size_t length) {
  Digest out{};
  unsigned int outLength = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(keyLength), data, length, out.data(), &outLength);
  return out;
}

void BM_WebPushFloor(benchmark::State& state) {
  const Inputs& in = inputs();
  EVP_PKEY* peer = peerKey(in.subscription.p256dh);
  const std::string& payload = in.payload;
  std::vector<unsigned char> info(14 + 65 + 65 + 1);
  std::vector<unsigned char> plaintext(payload.begin(), payload.end());
  plaintext.push_back(2);
  std::vector<unsigned char> sealed(plaintext.size() + 16);
  std::array<unsigned char, 16> salt{};
  for (auto _ : state) {
    EVP_PKEY* sender = EVP_EC_gen("prime256v1");
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, sender, nullptr);
    std::array<unsigned char, 32> secret{};
    std::size_t secretLength = secret.size();
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer_ex(derive, peer, 0);
    EVP_PKEY_derive(derive, secret.data(), &secretLength);
    std::array<unsigned char, 65> senderPoint{};
    std::size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(sender, OSSL_PKEY_PARAM_PUB_KEY, senderPoint.data(),
                                    senderPoint.size(), &pointLength);
    RAND_bytes(salt.data(), static_cast<int>(salt.size()));
    // The HKDF steps: extract and expand for the input key, then for the content key and nonce.
    const Digest prkKey = hmac(in.subscription.auth.data(), 16, secret.data(), secretLength);
    std::copy(senderPoint.begin(), senderPoint.end(), info.begin() + 14 + 65);
    const Digest ikm = hmac(prkKey.data(), 32, info.data(), info.size());
    const Digest prk = hmac(salt.data(), salt.size(), ikm.data(), 32);
    static constexpr unsigned char kKeyInfo[] = "Content-Encoding: aes128gcm\0\1";
    static constexpr unsigned char kNonceInfo[] = "Content-Encoding: nonce\0\1";
    const Digest cek = hmac(prk.data(), 32, kKeyInfo, sizeof kKeyInfo - 1);
    const Digest nonce = hmac(prk.data(), 32, kNonceInfo, sizeof kNonceInfo - 1);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex2(cipher, EVP_aes_128_gcm(), cek.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(cipher, sealed.data(), &length, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(cipher, sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plaintext.size());
    EVP_CIPHER_CTX_free(cipher);
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(sender);
    benchmark::DoNotOptimize(sealed.data());
    benchmark::ClobberMemory();
  }
  EVP_PKEY_free(peer);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_WebPushFloor);

// ---- The library ----

void BM_WebPushEncrypt(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto body = WebPushEncryption::encrypt(platform::bytesOf(in.payload), in.subscription);
    if (!body) die("encrypt");
    benchmark::DoNotOptimize(body->data());
  }
  state.counters["payload_bytes"] = static_cast<double>(in.payload.size());
}
BENCHMARK(BM_WebPushEncrypt);

// What a sender does per push: encryption and the Authorization header, its token kept for
// the push service's origin as a long run keeps it.
void BM_WebPushEncryptAndHeader(benchmark::State& state) {
  const Inputs& in = inputs();
  auto vapid = VapidAuthorizer::create(*VapidKey::generate(), "mailto:ops@example.org");
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto body = WebPushEncryption::encrypt(platform::bytesOf(in.payload), in.subscription);
    auto header = vapid->authorization(in.subscription.endpoint, now);
    if (!body || !header) die("encrypt and header");
    benchmark::DoNotOptimize(body->data());
    benchmark::DoNotOptimize(header->data());
  }
}
BENCHMARK(BM_WebPushEncryptAndHeader);

// A token signed afresh: what the kept token saves on every push but one per origin and hour.
void BM_VapidTokenSigned(benchmark::State& state) {
  const VapidKey key = *VapidKey::generate();
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(12);
  for (auto _ : state) {
    auto token = key.token("https://push.example.net", "mailto:ops@example.org", expiry);
    if (!token) die("token");
    benchmark::DoNotOptimize(token->data());
  }
}
BENCHMARK(BM_VapidTokenSigned);

// The device's side, for the host that receives what this sends.
void BM_WebPushDecrypt(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto body = WebPushEncryption::encrypt(platform::bytesOf(in.payload), in.subscription);
  if (!body) die("encrypt");
  for (auto _ : state) {
    auto payload = in.device->decrypt(*body);
    if (!payload) die("decrypt");
    benchmark::DoNotOptimize(payload->data());
  }
}
BENCHMARK(BM_WebPushDecrypt);

}  // namespace
}  // namespace norvo::bench

BENCHMARK_MAIN();
