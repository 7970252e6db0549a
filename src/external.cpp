/*
 * Runs a command line to its end and turns what it printed and how it ended into one status and
 * one text. On native Windows the call blocks until the command is done; elsewhere the two output
 * pipes become cooperative channels, read side by side while other threads go on. The process is
 * closed only after its output has been read to the end, and closing it yields the status. Either
 * way output is split into lines and joined again.
 */
#include "external.h"

#include "pbase/util.h"
#include "system/failure.h"
#include "system/system.h"

namespace External {

namespace {

// A line without its terminator: the line feed, and on native Windows the
// carriage return before it too.
std::string unterminated(std::string line) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin())
    return Util::removeTrailingCR(line);
  return line;
}

// No lines and a single empty line both give ""; "a", "", "b" give "a\n\nb".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The channel is taken by shared pointer, so the coroutine keeps it alive across its suspensions.
Lwt::thread<std::string> readLines(std::shared_ptr<Lwt_unix::in_channel> ch) {
  std::vector<std::string> lines;
  for (;;) {
    bool atEnd = false;
    std::string line;
    try {
      auto t = Lwt_unix::input_line(*ch);
      line = co_await t;
    } catch (const Failure::EndOfFile&) {
      atEnd = true;
    }
    if (atEnd) break;
    lines.push_back(unterminated(std::move(line)));
  }
  co_return joinLines(lines);
}

// The kind is tested as well, since a code of 0 means success only for a process that exited by
// itself.
bool exitedWithZero(const System::ProcessStatus& s) {
  return s.kind == System::ProcessStatus::Kind::Exited && s.code == 0;
}

std::pair<System::ProcessStatus, std::string> runWindowsStyle(const std::string& cmd) {
  Util::debug("external", [] { Util::msg("Executing external program windows-style\n"); });
  // The command interpreter takes the quoted line as one command.
  auto p = System::ops().open_process_in("\"" + cmd + "\"");
  std::string out = readChannelTillEof(*p->out);
  System::ProcessStatus st = System::ops().close_process_in(std::move(p));
  // This report opens with the command line and leaves the output untrimmed: "m a b" printing "ok"
  // gives "m a b\n\nok".
  std::string text = cmd;
  if (!out.empty()) text += "\n\n" + out;
  if (!exitedWithZero(st)) text += "\n\n" + Util::process_status_to_string(st);
  return {st, text};
}

}  // namespace

std::string readChannelTillEof(Channel::In& ch) {
  std::vector<std::string> lines;
  for (;;) {
    try {
      lines.push_back(unterminated(ch.inputLine()));
    } catch (const Failure::EndOfFile&) {
      break;
    }
  }
  return joinLines(lines);
}

Lwt::thread<std::vector<std::string>> readChannelsTillEof(
    std::vector<std::shared_ptr<Lwt_unix::in_channel>> chans) {
  // All started before any is awaited.
  std::vector<Lwt::thread<std::string>> readers;
  for (const auto& c : chans) readers.push_back(readLines(c));
  std::vector<std::string> texts;
  // Awaiting in list order keeps each text at its channel's index, whichever ends first;
  // runExternalProgram relies on this to tell output from error output.
  for (const auto& r : readers) {
    std::string s = co_await r;
    texts.push_back(std::move(s));
  }
  co_return texts;
}

Lwt::thread<std::pair<System::ProcessStatus, std::string>> runExternalProgram(std::string cmd) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin())
    co_return runWindowsStyle(cmd);
  std::unique_ptr<System::Process> p = System::ops().open_process_full(cmd);
  // Nothing is ever written to the command: its input ends at once, so a
  // program that reads it goes on instead of waiting forever.
  p->in.reset();
  // Both pipe ends move out of the process record into the channels, so the record is closed later
  // without them.
  std::vector<std::shared_ptr<Lwt_unix::in_channel>> chans = {
      Lwt_unix::intern_in_channel(std::shared_ptr<Channel::In>(std::move(p->out))),
      Lwt_unix::intern_in_channel(std::shared_ptr<Channel::In>(std::move(p->err)))};
  auto reading = readChannelsTillEof(chans);
  std::vector<std::string> got = co_await reading;
  chans.clear();
  System::ProcessStatus st = System::ops().close_process_full(std::move(p));
  std::string out = Util::trimWhitespace(got[0]), err = Util::trimWhitespace(got[1]);
  // The heading appears only when both texts exist: "a" and "b" give "a\n\nError Output:b", while
  // error output alone stands without it.
  std::string text = out.empty() || err.empty() ? out + err : out + "\n\nError Output:" + err;
  if (!exitedWithZero(st)) text += "\n\n" + Util::process_status_to_string(st);
  co_return std::pair<System::ProcessStatus, std::string>{st, text};
}

void init() {}

}  // namespace External
