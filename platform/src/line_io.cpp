#include "detail/line_io.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>

#include "norvo/support/read_some.hpp"
#include "norvo/support/write_all.hpp"

namespace norvo::platform::detail {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}

  std::size_t read(std::span<char> space) noexcept override {
    if (error_ != 0) return 0;
    const auto got = support::readSome(fileDescriptor_, space, /*waitWhenNotReady=*/true);
    if (got) return *got;
    error_ = got.error();
    return 0;
  }

  bool ready() noexcept override {
    pollfd entry{fileDescriptor_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

 private:
  int fileDescriptor_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}

  bool write(std::string_view bytes) noexcept override {
    if (error_ != 0) return false;
    const auto written = support::writeAll(fileDescriptor_, bytes, /*waitWhenNotReady=*/true);
    if (!written) error_ = written.error();
    return error_ == 0;
  }

 private:
  int fileDescriptor_;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& input) : input_(input) {}

  std::size_t read(std::span<char> space) noexcept override {
    if (error_ != 0 || space.empty()) return 0;
    try {
      std::streambuf* buffer = input_.rdbuf();
      if (buffer == nullptr) return 0;
      // One byte, waiting if need be; then whatever the buffer holds already.
      const int first = buffer->sbumpc();
      if (first == std::char_traits<char>::eof()) return 0;
      space[0] = static_cast<char>(first);
      const std::streamsize available = buffer->in_avail();
      if (available <= 0) return 1;
      const auto wanted =
          std::min<std::streamsize>(available, static_cast<std::streamsize>(space.size() - 1));
      return 1 + static_cast<std::size_t>(buffer->sgetn(space.data() + 1, wanted));
    } catch (...) {
      error_ = EIO;
      return 0;
    }
  }

  bool ready() noexcept override {
    try {
      std::streambuf* buffer = input_.rdbuf();
      return buffer != nullptr && buffer->in_avail() > 0;
    } catch (...) {
      return false;
    }
  }

 private:
  std::istream& input_;
};

class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(std::ostream& output) : output_(output) {}

  bool write(std::string_view bytes) noexcept override {
    if (error_ != 0) return false;
    try {
      output_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      output_.flush();
      if (!output_.good()) error_ = EIO;
    } catch (...) {
      error_ = EIO;
    }
    return error_ == 0;
  }

 private:
  std::ostream& output_;
};

// Answers gathered beyond this are written without waiting for a flush.
constexpr std::size_t kBatchBytes = 64 * 1024;

}  // namespace

std::unique_ptr<ByteSource> fileSource(int fileDescriptor) {
  return std::make_unique<FileSource>(fileDescriptor);
}

std::unique_ptr<ByteSink> fileSink(int fileDescriptor) {
  return std::make_unique<FileSink>(fileDescriptor);
}

std::unique_ptr<ByteSource> streamSource(std::istream& input) {
  return std::make_unique<StreamSource>(input);
}

std::unique_ptr<ByteSink> streamSink(std::ostream& output) {
  return std::make_unique<StreamSink>(output);
}

void AnswerWriter::line(std::string_view text) {
  if (failed_) return;  // nobody to answer: nothing is gathered
  pending_.append(text);
  pending_.push_back('\n');
  if (pending_.size() >= kBatchBytes) flush();
}

bool AnswerWriter::flush() noexcept {
  if (!failed_ && !pending_.empty()) failed_ = !sink_.write(pending_);
  pending_.clear();
  return !failed_;
}

}  // namespace norvo::platform::detail
