#include "detail/line_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

namespace norvo::platform::detail {
namespace {

// Waits until `fileDescriptor` is ready for `events`; false (with errno set) when poll itself
// fails. A descriptor that is closed or in error counts as ready: the next read or write
// reports what is wrong.
bool waitFor(int fileDescriptor, short events) noexcept {
  pollfd entry{fileDescriptor, events, 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether a descriptor set to non-blocking mode (by whoever shares it) has nothing for now.
bool wouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}

  std::size_t read(std::span<char> space) noexcept override {
    while (error_ == 0) {
      const ssize_t got = ::read(fileDescriptor_, space.data(), space.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (wouldBlock(errno) && waitFor(fileDescriptor_, POLLIN)) continue;
      error_ = errno;
    }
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
    while (error_ == 0 && !bytes.empty()) {
      const ssize_t written = ::write(fileDescriptor_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
      } else if (written == 0) {
        error_ = EIO;  // no progress and no reason: give up rather than spin
      } else if (errno == EINTR) {
        continue;
      } else if (!(wouldBlock(errno) && waitFor(fileDescriptor_, POLLOUT))) {
        error_ = errno;
      }
    }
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

// Input is read this much at a time; a whole push payload fits many times over.
constexpr std::size_t kReadChunk = 64 * 1024;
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

LineReader::LineReader(ByteSource& source, std::size_t maxBytes, std::function<void()> beforeWait)
    : source_(source),
      maxBytes_(maxBytes),
      beforeWait_(std::move(beforeWait)),
      buffer_(kReadChunk) {}

LineReader::Result LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  bool tooLong = false;
  for (;;) {
    if (begin_ == end_ && !fill()) break;
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(newline - start) : available;
    // Bytes beyond the limit are passed over, never kept.
    const std::size_t room = maxBytes_ - std::min(maxBytes_, line.size());
    line.append(start, std::min(length, room));
    if (length > room) tooLong = true;
    begin_ += length;
    if (newline != nullptr) {
      ++begin_;
      break;
    }
  }
  if (!any) return Result::end;
  return tooLong ? Result::tooLong : Result::line;
}

bool LineReader::fill() {
  if (!source_.ready() && beforeWait_) beforeWait_();
  begin_ = 0;
  end_ = source_.read(buffer_);
  return end_ > 0;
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
