#include "terminal.h"

#include <exception>

#include "pbase/util.h"
#include "system/failure.h"

namespace Terminal {

std::optional<System::PtyPair> openpty() {
  try {
    return System::c_openpty();
  } catch (const Failure::SyscallError& e) {
    Util::debug("terminal", [&] { Util::msg("No pseudo-terminal: %s\n", e.message()); });
    return std::nullopt;
  }
}

session create_session(const std::string& prog, const std::vector<std::string>& args,
                       Channel::OsFd in, Channel::OsFd out, Channel::OsFd err) {
  std::optional<System::PtyPair> pty = openpty();
  if (!pty) return {std::nullopt, System::ops().create_process(prog, args, in, out, err)};
  std::unique_ptr<System::Process> p = System::startOnTerminal(
      pty->controlling.get(), std::move(pty->terminal), prog, args, in, out, err);
  return {Lwt_unix::wrapFd(pty->controlling.release()), std::move(p)};
}

namespace {

// The normal end of the relay: the child has closed its terminal. A Linux
// pseudo-terminal says so with EIO instead of the end of input.
bool isEndOfTerminal(const Failure::SyscallError& e) {
  return e.error().kind == Failure::ErrorKind::Eio;
}

Lwt::thread<void> writeAll(Lwt_unix::descr d, std::string s) {
  std::size_t off = 0;
  while (off < s.size()) {
    auto w = Lwt_unix::write(d, s, off, s.size() - off);
    long n = co_await w;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

Lwt::thread<void> handlePasswordRequests(Lwt_unix::descr terminal,
                                         std::function<std::string(const std::string&)> answer) {
  auto buf = std::make_shared<std::string>(kReadBufferSize, '\0');
  std::string why;
  try {
    for (;;) {
      auto r = Lwt_unix::read(terminal, buf, 0, kReadBufferSize);
      long n = co_await r;
      if (n <= 0) break;
      std::string text = buf->substr(0, static_cast<std::size_t>(n));
      // Line ends alone are no question: the line break a shell prints after
      // an answer read without echo, or the carriage return with which ssh
      // may begin a prompt, when it comes in a read of its own. Answering
      // one would send the secret to whatever reads the terminal next.
      if (text.find_first_not_of("\r\n") == std::string::npos) continue;
      Util::debug("terminal", [&] { Util::msg("Prompt: %s\n", text); });
      // The answer is a secret: it is written to the shell and nowhere else.
      auto w = writeAll(terminal, answer(text) + "\n");
      co_await w;
    }
  } catch (const Failure::SyscallError& e) {
    if (!isEndOfTerminal(e)) why = e.message();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  if (!why.empty())
    Util::debug("terminal", [&] { Util::msg("Terminal relay ended: %s\n", why); });
  try {
    Lwt_unix::close(terminal);
  } catch (const Failure::SystemFailure&) {
  }
}

void init() {}

}  // namespace Terminal
