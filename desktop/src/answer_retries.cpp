#include "norvo/desktop/answer_retries.hpp"

#include "norvo/platform/secret_text.hpp"

namespace norvo::desktop {
namespace {

bool waitsForTheKeychain(const AnswerRetries::Answer& answer) noexcept {
  return !answer &&
         (answer.error() == NoAnswer::keychainBusy || answer.error() == NoAnswer::keychainUnusable);
}

}  // namespace

AnswerRetries::Pending::~Pending() { platform::forgetText(event.text); }

void AnswerRetries::add(ServerEvent event, ShownNotification shown, Clock::time_point now) {
  pending_.emplace_back(std::move(event), std::move(shown), now + patience);
}

AnswerRetries::Clock::time_point AnswerRetries::due() const noexcept {
  if (pending_.empty()) return Clock::time_point::max();
  return pending_.front().tried ? due_ : Clock::time_point{};  // at once
}

void AnswerRetries::answer(Clock::time_point now, bool last,
                           const std::function<Answer(const Pending&)>& make,
                           const std::function<void(const Pending&, const Answer&)>& done) {
  while (!pending_.empty()) {
    Pending& first = pending_.front();
    if (first.tried && now < due_ && !last) return;
    const Answer answer = make(first);
    first.tried = true;
    if (!last && now < first.givesUpAt && waitsForTheKeychain(answer)) {
      due_ = now + interval;
      return;
    }
    done(first, answer);
    pending_.pop_front();
  }
}

}  // namespace norvo::desktop
