#include "norvo/push/push_sender.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "norvo/push/endpoint_policy.hpp"

namespace norvo {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MultiFree {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// One push on its way: the request, its handle and what its last attempt left.
struct Transfer {
  std::size_t index = 0;
  PushRequest request;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, ListFree> headers;
  int attempts = 0;
  bool allowInsecure = false;
  bool addressRefused = false;  ///< the name resolved to an address that is not allowed
  std::optional<std::string> retryAfter;
  Clock::time_point due;
};

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (lower == kName) transfer->retryAfter = std::string(line.substr(kName.size()));
  }
  return size * count;
}

// Called once the connection is made, before the request is sent: a name that resolved to a
// private address is refused here, so that no request reaches it.
int checkAddress(void* user, char* primaryIp, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->allowInsecure || isPublicAddress(primaryIp)) return CURL_PREREQFUNC_OK;
  transfer->addressRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

SendOutcome outcomeOfTransport(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (transfer.addressRefused)
        return SendOutcome::without(SendResult::refused, "privateAddress");
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return SendOutcome::without(SendResult::failed, "timeout");
    case CURLE_COULDNT_RESOLVE_HOST:
      return SendOutcome::without(SendResult::failed, "hostNotFound");
    case CURLE_COULDNT_CONNECT:
      return SendOutcome::without(SendResult::failed, "connectFailed");
    case CURLE_PEER_FAILED_VERIFICATION:
      return SendOutcome::without(SendResult::refused, "certificateRejected");
    case CURLE_SSL_CONNECT_ERROR:
      return SendOutcome::without(SendResult::failed, "tlsFailed");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return SendOutcome::without(SendResult::refused, "insecureEndpoint");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return SendOutcome::without(SendResult::failed, "connectionLost");
    default:
      break;
  }
  return SendOutcome::without(SendResult::failed, "transportError");
}

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct PushSender::Engine {
  explicit Engine(SenderOptions given) : options(given), multi(curl_multi_init()) {
    options.concurrency = std::max<std::size_t>(1, options.concurrency);
    const long limit = static_cast<long>(options.concurrency);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, limit);
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, limit);
  }

  // Sets up `transfer`'s handle for its request; false when curl cannot.
  bool prepare(Transfer& transfer) {
    transfer.easy.reset(curl_easy_init());
    CURL* easy = transfer.easy.get();
    if (!easy) return false;
    const PushRequest& request = transfer.request;
    curl_slist* list = nullptr;
    const auto add = [&](const std::string& header) {
      if (curl_slist* longer = curl_slist_append(list, header.c_str())) list = longer;
    };
    add("Content-Encoding: aes128gcm");
    add("Content-Type: application/octet-stream");
    add("TTL: " + std::to_string(request.delivery.ttl.count()));
    if (request.delivery.urgency) add("Urgency: " + std::string(name(*request.delivery.urgency)));
    if (request.delivery.topic) add("Topic: " + *request.delivery.topic);
    add("Authorization: " + request.authorization);
    add("Expect:");  // the body is small: no round trip before sending it
    transfer.headers.reset(list);
    transfer.allowInsecure = options.allowInsecureEndpoint;

    curl_easy_setopt(easy, CURLOPT_URL, request.endpoint.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                     options.allowInsecureEndpoint ? "http,https" : "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, checkAddress);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    return true;
  }

  void start(Transfer& transfer) {
    transfer.addressRefused = false;
    transfer.retryAfter.reset();
    ++transfer.attempts;
    curl_multi_add_handle(multi.get(), transfer.easy.get());
    ++active;
  }

  // The outcome of a finished attempt, or none when it is to be tried again (then it waits).
  std::optional<SendOutcome> finish(Transfer& transfer, CURLcode code) {
    if (code != CURLE_OK) return outcomeOfTransport(code, transfer);
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    std::optional<std::chrono::seconds> retryAfter;
    if (transfer.retryAfter)
      retryAfter = parseRetryAfter(*transfer.retryAfter, std::chrono::system_clock::now());
    SendOutcome outcome = SendOutcome::ofStatus(status, retryAfter);
    if (!outcome.retryable() || transfer.attempts > options.maxRetries) return outcome;
    const auto backoff = options.firstRetryDelay * (1LL << std::min(transfer.attempts - 1, 16));
    const std::chrono::milliseconds delay =
        retryAfter ? std::chrono::milliseconds(*retryAfter)
                   : std::chrono::duration_cast<std::chrono::milliseconds>(backoff);
    transfer.due = Clock::now() + std::min<std::chrono::milliseconds>(delay, options.retryAfterCap);
    return std::nullopt;
  }

  void run(const std::function<SourceState(PushJob&)>& next,
           const std::function<void(const SendOutcome&)>& done, int inputFd) {
    std::map<std::size_t, std::unique_ptr<Transfer>> transfers;  // started, by index
    std::vector<Transfer*> waiting;                              // to retry, each at its time
    std::map<std::size_t, SendOutcome> finished;                 // not yet given to `done`
    std::size_t nextIndex = 0;
    std::size_t nextDone = 0;
    bool inputEnded = false;
    bool inputWaiting = false;
    // Input is read ahead of the outcomes given by at most this many pushes.
    const std::size_t window = options.concurrency * 4 + 16;
    const auto complete = [&](std::size_t index, SendOutcome outcome) {
      finished.emplace(index, std::move(outcome));
      transfers.erase(index);
    };

    // Outcomes go to `done` in input order, as soon as each is known; true when one went.
    const auto giveDone = [&] {
      bool gave = false;
      for (auto it = finished.find(nextDone); it != finished.end(); it = finished.find(nextDone)) {
        done(it->second);
        finished.erase(it);
        ++nextDone;
        gave = true;
      }
      return gave;
    };

    while (true) {
      // Before the input is read on: the caller writes what it was given out before it waits
      // for more input, so an answer never sits behind a wait for the next line.
      giveDone();
      inputWaiting = false;
      while (!inputEnded && active + waiting.size() < options.concurrency &&
             nextIndex - nextDone < window) {
        PushJob job;
        const SourceState state = next(job);
        if (state == SourceState::ended) inputEnded = true;
        if (state == SourceState::waiting) inputWaiting = true;
        if (state != SourceState::job) break;
        const std::size_t index = nextIndex++;
        if (auto* outcome = std::get_if<SendOutcome>(&job)) {
          finished.emplace(index, std::move(*outcome));
          continue;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->index = index;
        transfer->request = std::move(std::get<PushRequest>(job));
        if (!prepare(*transfer)) {
          finished.emplace(index, SendOutcome::without(SendResult::failed, "transportError"));
          continue;
        }
        start(*transfer);
        transfers.emplace(index, std::move(transfer));
      }
      // Outcomes known without a request (a refused line) were given after the last read:
      // go round once more without sleeping, so that the read writes them out.
      const bool gaveAfterRead = giveDone();
      if (inputEnded && transfers.empty() && finished.empty()) return;

      const auto now = Clock::now();
      std::erase_if(waiting, [&](Transfer* transfer) {
        if (transfer->due > now) return false;
        start(*transfer);
        return true;
      });
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi.get(), message->easy_handle);
        --active;
        if (auto outcome = finish(*transfer, code)) {
          complete(transfer->index, std::move(*outcome));
        } else {
          waiting.push_back(transfer);
        }
      }
      // Sleep until the network has something, or the next retry is due; not at all when an
      // outcome is ready or was given and not yet written out.
      int timeout = gaveAfterRead || finished.contains(nextDone) ? 0 : 1000;
      for (const Transfer* transfer : waiting) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(transfer->due - Clock::now());
        timeout = std::clamp(static_cast<int>(wait.count()), 0, timeout);
      }
      curl_waitfd input{};
      input.fd = inputFd;
      input.events = CURL_WAIT_POLLIN;
      const bool watchInput = inputWaiting && inputFd >= 0;
      if (active > 0 || !waiting.empty() || watchInput)
        curl_multi_poll(multi.get(), watchInput ? &input : nullptr, watchInput ? 1 : 0, timeout,
                        nullptr);
    }
  }

  SenderOptions options;
  std::unique_ptr<CURLM, MultiFree> multi;
  std::size_t active = 0;  ///< handles added to `multi`
};

PushSender::PushSender(SenderOptions options) {
  initializeCurlOnce();
  engine_ = std::make_unique<Engine>(options);
}

PushSender::~PushSender() = default;

void PushSender::run(const std::function<SourceState(PushJob&)>& next,
                     const std::function<void(const SendOutcome&)>& done, int inputFd) {
  engine_->run(next, done, inputFd);
}

SendOutcome PushSender::send(PushRequest request) {
  std::optional<PushRequest> pending(std::move(request));
  SendOutcome outcome;
  run(
      [&](PushJob& job) {
        if (!pending) return SourceState::ended;
        job = std::move(*pending);
        pending.reset();
        return SourceState::job;
      },
      [&](const SendOutcome& given) { outcome = given; });
  return outcome;
}

}  // namespace norvo
