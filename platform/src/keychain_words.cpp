#include "norvo/platform/keychain_words.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace norvo::platform {
namespace {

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

Words wordsFor(const KeychainFailure& failure, const KeychainNaming& naming) {
  const std::string file = failure.file.string();
  const std::string another(naming.nameAnother);
  switch (failure.problem) {
    case KeychainProblem::noPath:
      return {"no keychain file is known, as there is no home directory",
              "name one with " + std::string(naming.nameOne)};
    case KeychainProblem::exposed:
      return {file + " may be read or written by group or others (mode " + octalMode(failure.mode) +
                  ")",
              "make it private with: chmod 600 " + file};
    case KeychainProblem::foreignOwner:
      return {file + " belongs to another user", "use a keychain of your own (" + another + ")"};
    case KeychainProblem::notAFile:
      return {file + " is not a regular file",
              "move it out of the way, or name another keychain with " + another};
    case KeychainProblem::notAKeychain:
      return {file + " is not a keychain (not a database of device keys)",
              "move it out of the way; the next device add makes a new keychain"};
    case KeychainProblem::damaged:
      return {file + " is damaged (its database is malformed)",
              "restore it from a backup, or move it out of the way and add the devices again"};
    case KeychainProblem::locked:
      return {"another process kept " + file + " locked for longer than the " +
                  std::to_string(Keychain::defaultBusyTimeout.count() / 1000) +
                  " s the keychain waits",
              "try again once that process is done"};
    case KeychainProblem::readOnly:
      return {file + " cannot be written" + systemText(failure.systemError),
              "use a keychain on a writable file system (" + another + ")"};
    case KeychainProblem::full:
      return {"no space is left on the file system of " + file, "free some space and try again"};
    case KeychainProblem::cannotCreate:
      return {"cannot create " + file + systemText(failure.systemError),
              "make sure its directory is yours and writable, or name another keychain with " +
                  another};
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

}  // namespace

std::string keychainUnusableWords(const std::filesystem::path& keychain,
                                  const KeychainFailure& failure, const KeychainNaming& naming) {
  const Words words = wordsFor(failure, naming);
  return "the keychain " + keychain.string() + " cannot be used: " + words.reason + "; " +
         words.fix;
}

std::string keychainMissingWords(const std::filesystem::path& keychain,
                                 const KeychainNaming& naming) {
  return "the keychain " + keychain.string() +
         " does not exist, so it holds no device keys; check its name (" +
         std::string(naming.nameAnother) + "), or add a device with norvo-push device add";
}

}  // namespace norvo::platform
