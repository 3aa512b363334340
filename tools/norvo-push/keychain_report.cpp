#include "keychain_report.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace norvo::cli {
namespace {

using platform::KeychainFailure;
using platform::KeychainProblem;

std::string octalMode(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string systemText(int error) {
  return error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string();
}

struct Words {
  std::string reason;
  std::string fix;
};

// The reason and the fix for a cause; `file` is the file at fault, which may be the keychain,
// a file beside it or a directory on its path.
Words wordsFor(const KeychainFailure& failure) {
  const std::string file = failure.file.string();
  switch (failure.problem) {
    case KeychainProblem::noPath:
      return {"no keychain file is known, as there is no home directory",
              "name one with --keychain FILE or NORVO_KEYCHAIN"};
    case KeychainProblem::exposed:
      return {file + " may be read or written by group or others (mode " + octalMode(failure.mode) +
                  ")",
              "make it private with: chmod 600 " + file};
    case KeychainProblem::foreignOwner:
      return {file + " belongs to another user", "use a keychain of your own (--keychain FILE)"};
    case KeychainProblem::notAFile:
      return {file + " is not a regular file",
              "move it out of the way, or name another keychain with --keychain FILE"};
    case KeychainProblem::notAKeychain:
      return {file + " is not a keychain (not a database of device keys)",
              "move it out of the way; the next device add makes a new keychain"};
    case KeychainProblem::damaged:
      return {file + " is damaged (its database is malformed)",
              "restore it from a backup, or move it out of the way and add the devices again"};
    case KeychainProblem::locked:
      return {"another process kept " + file + " locked for longer than the " +
                  std::to_string(platform::Keychain::defaultBusyTimeout.count() / 1000) +
                  " s the keychain waits",
              "try again once that process is done"};
    case KeychainProblem::readOnly:
      return {file + " cannot be written" + systemText(failure.systemError),
              "use a keychain on a writable file system (--keychain FILE)"};
    case KeychainProblem::full:
      return {"no space is left on the file system of " + file, "free some space and try again"};
    case KeychainProblem::cannotCreate:
      return {"cannot create " + file + systemText(failure.systemError),
              "make sure its directory is yours and writable, or name another keychain with "
              "--keychain FILE"};
    case KeychainProblem::cannotOpen:
      return {"cannot open " + file + systemText(failure.systemError),
              "check the permissions of the file and of its directories"};
    case KeychainProblem::ioError:
      return {"the file system failed to read or write " + file + systemText(failure.systemError),
              "check the disk, then try again"};
    case KeychainProblem::outOfMemory:
      return {"memory ran out", "try again"};
    case KeychainProblem::other:
      break;
  }
  return {"it failed", "try again"};
}

// The keychain's answer in words: its status codes are another system's and mean nothing to
// a person here.
std::string statusWords(std::int32_t status) {
  switch (status) {
    case platform::KeychainStatus::param:
      return "it cannot take such a request";
    case platform::KeychainStatus::notAvailable:
      return "it is not available";
    case platform::KeychainStatus::duplicateItem:
      return "an item with the same service, access group and account is already there";
    case platform::KeychainStatus::itemNotFound:
      return "no such item is there";
    default:
      return "an answer it gives for no known cause (" + std::to_string(status) + ")";
  }
}

}  // namespace

platform::KeychainFailureObserver KeychainWitness::observer() const {
  return [kept = failure_](const KeychainFailure& failure) {
    if (!*kept) *kept = failure;
  };
}

Failure keychainFailure(std::string_view what, const std::filesystem::path& keychain,
                        const std::optional<KeychainFailure>& failure, std::int32_t status) {
  std::string message = std::string(what) + ": ";
  if (status != platform::KeychainStatus::notAvailable || !failure) {
    message += "the keychain " + keychain.string() + " refused it: " + statusWords(status);
  } else {
    const Words words = wordsFor(*failure);
    message +=
        "the keychain " + keychain.string() + " cannot be used: " + words.reason + "; " + words.fix;
  }
  if (failure && failure->sqliteCode != 0)
    message += " (SQLite code " + std::to_string(failure->sqliteCode & 0xff) + "/" +
               std::to_string(failure->sqliteCode) + ")";
  return {exitStatus::keychain, std::move(message)};
}

}  // namespace norvo::cli
