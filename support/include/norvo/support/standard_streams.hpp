#pragma once

/// Standard input, output and error for a process that may be started without them.

namespace norvo::support {

/// Which of the standard streams were open when the process started.
struct StandardStreams {
  bool inputOpen = true;
  bool outputOpen = true;
};

/// Puts /dev/null on each of descriptors 0, 1 and 2 the process was started without, so that
/// no file it opens later takes that number and is written answers or log lines, or read as
/// input. Call first thing, before anything is opened. Says which of standard input and
/// standard output were open.
StandardStreams occupyClosedStandardStreams() noexcept;

}  // namespace norvo::support
