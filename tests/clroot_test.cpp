/*
 * Checks the translation between root strings and the three kinds of root: local, by shell and by
 * socket. The first tests parse strings and compare the resulting roots, then go through the
 * refusals, which come as three different exception types depending on what is wrong. The last
 * ones print roots and parse the output again, so a change to the parser or the printer has to
 * keep the two in step.
 */
#include "clroot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model_support.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "test_support.h"

namespace {

using Clroot::clroot;
using Clroot::ConnectByShell;
using Clroot::ConnectBySocket;
using Clroot::ConnectLocal;
using ModelSupport::PrefsScope;
using std::nullopt;
using TestSupport::expectFailure;

std::string show(const clroot& r) {
  return Clroot::clroot2string(r);
}

TEST(Clroot, ParsesEveryForm) {
  struct Case {
    const char* text;
    clroot want;
  };
  const std::vector<Case> cases = {
      {"ssh://username@remotehost/dir",
       ConnectByShell{"ssh", "remotehost", "username", nullopt, "dir"}},
      {"ssh://remotehost//abs/dir",
       ConnectByShell{"ssh", "remotehost", nullopt, nullopt, "/abs/dir"}},
      {"ssh://remotehost", ConnectByShell{"ssh", "remotehost", nullopt, nullopt, nullopt}},
      {"ssh://remotehost/", ConnectByShell{"ssh", "remotehost", nullopt, nullopt, nullopt}},
      {"ssh://remotehost:2222/dir", ConnectByShell{"ssh", "remotehost", nullopt, "2222", "dir"}},
      {"ssh://u.x-y_z@host-1.example.org:22/a/b",
       ConnectByShell{"ssh", "host-1.example.org", "u.x-y_z", "22", "a/b"}},
      {"ssh://remotehost/dir?x", ConnectByShell{"ssh", "remotehost", nullopt, nullopt, "dir?x"}},
      {"rsh://remotehost/dir", ConnectByShell{"rsh", "remotehost", nullopt, nullopt, "dir"}},
      {"rsh://me@remotehost", ConnectByShell{"rsh", "remotehost", "me", nullopt, nullopt}},
      {"socket://remotehost:4040/dir", ConnectBySocket{"remotehost", "4040", "dir"}},
      {"socket://remotehost:4040", ConnectBySocket{"remotehost", "4040", nullopt}},
      {"//remotehost/share/dir", ConnectLocal{"//remotehost/share/dir"}},
      {"file://remotehost/share/dir", ConnectLocal{"//remotehost/share/dir"}},
      {"file://remotehost", ConnectLocal{"//remotehost/"}},
      {"file://someone@remotehost/x", ConnectLocal{"//remotehost/x"}},  // the user is ignored
      {"file:///home/u", ConnectLocal{"home/u"}},
      {"file:////home/u", ConnectLocal{"/home/u"}},
      {"file://", ConnectLocal{nullopt}},
      {"file:///", ConnectLocal{nullopt}},
      {"remotehost:dir", ConnectLocal{"remotehost:dir"}},
      {"c:/data", ConnectLocal{"c:/data"}},
      {"/abs/path", ConnectLocal{"/abs/path"}},
      {"relative/path", ConnectLocal{"relative/path"}},
      {"SSH:x", ConnectLocal{"SSH:x"}},  // protocol words are lower case only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Clroot::parseRoot(c.text), c.want);
  }
}

TEST(Clroot, SshVersionSelectsTheShellWord) {
  // The setting stays in force until the end of the test, so the rsh root below is parsed under it
  // too.
  PrefsScope prefs({"sshversion = 2"});
  EXPECT_EQ(Clroot::parseRoot("ssh://username@remotehost/dir"),
            clroot(ConnectByShell{"ssh2", "remotehost", "username", nullopt, "dir"}));
  // rsh has no version.
  EXPECT_EQ(std::get<ConnectByShell>(Clroot::parseRoot("rsh://h/d")).shell, "rsh");
}

// A word before "://" that is not a known protocol is an invalid argument, not the Util::Fatal
// that ill-formed strings raise. Case matters: "RSH" is unknown here, while "SSH:x", which lacks
// the slashes, was accepted above as a local path.
TEST(Clroot, RefusesTheProtocolWord) {
  TestSupport::expectInvalidArgument(
      [] { Clroot::parseRoot("parivo://remotehost/dir"); },
      "protocol parivo has been deprecated, use file, ssh, rsh, or socket instead");
  TestSupport::expectInvalidArgument([] { Clroot::parseRoot("RSH://remotehost/dir"); },
                                     "unrecognized protocol RSH");
  TestSupport::expectInvalidArgument([] { Clroot::parseRoot("http://remotehost/dir"); },
                                     "unrecognized protocol http");
}

TEST(Clroot, RefusesIllFormedStrings) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two groups: a known protocol word whose colon is not followed by two slashes, which gets a
  // hint in the message, and strings with the slashes whose remainder does not fit the grammar,
  // such as a space in the host or an empty user before "@".
  const std::vector<Case> cases = {
      {"rsh:/remotehost/dir",
       "ill-formed root specification rsh:/remotehost/dir (rsh: must be followed by //)"},
      {"file:x", "ill-formed root specification file:x (file: must be followed by //)"},
      {"socket:x", "ill-formed root specification socket:x (socket: must be followed by //)"},
      {"ssh:x", "ill-formed root specification ssh:x (ssh: must be followed by //)"},
      {"ssh://remote host/dir", "ill-formed root specification ssh://remote host/dir"},
      {"ssh://@host/dir", "ill-formed root specification ssh://@host/dir"},
      {"ssh://h!/dir", "ill-formed root specification ssh://h!/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectFailure<Util::Fatal>([&] { Clroot::parseRoot(c.text); }, c.message);
  }
}

TEST(Clroot, RefusesMissingOrForbiddenParts) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"file://u@/x", "missing host"},
      {"file://:12/x", "missing host"},
      {"file://h:12/x", "ill-formed (cannot use a port number with file)"},
      {"rsh:///x", "missing host"},
      {"rsh://remotehost:2222/dir", "ill-formed (cannot use a port number with rsh)"},
      {"socket://username@remotehost:4040/dir", "ill-formed (cannot use a user with socket)"},
      {"socket://u@:4040/dir", "missing host"},
      {"socket://:4040/dir", "missing host"},
      {"socket://remotehost/dir", "ill-formed (must give a port number with socket)"},
      {"socket:///dir", "ill-formed (must give a port number with socket)"},
      // A socket's port: the resolver would reach another one than shown.
      {"socket://remotehost:99999/dir", "ill-formed (port must be a number from 1 to 65535)"},
      {"socket://remotehost:0/dir", "ill-formed (port must be a number from 1 to 65535)"},
      {"socket://remotehost:65536/dir", "ill-formed (port must be a number from 1 to 65535)"},
      {"socket://remotehost:http/dir", "ill-formed (port must be a number from 1 to 65535)"},
      {"socket://remotehost:-1/dir", "ill-formed (port must be a number from 1 to 65535)"},
      {"ssh:///dir", "missing host"},
      {"ssh://u@/dir", "missing host"},
      // What a remote shell could read as its own option.
      {"ssh://-oProxyCommand/dir", "ill-formed (host may not begin with '-')"},
      {"rsh://-x/dir", "ill-formed (host may not begin with '-')"},
      {"ssh://-l@host/dir", "ill-formed (user may not begin with '-')"},
      {"rsh://-l@host/dir", "ill-formed (user may not begin with '-')"},
      {"ssh://host:22 -oX=y/dir", "ill-formed (port must be a number)"},
      {"ssh://host:-p/dir", "ill-formed (port must be a number)"},
      {"ssh://host:/dir", "ill-formed (port must be a number)"},
      {"ssh://host:0/dir", "ill-formed (port must be a number)"},
      {"ssh://host:65536/dir", "ill-formed (port must be a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The message starts with the whole root string as the user wrote it, followed by the reason.
    expectFailure<Prefs::IllegalValue>([&] { Clroot::parseRoot(c.text); },
                                       std::string(c.text) + ": " + c.reason);
  }
  // The highest port is still accepted, next to the refused 65536, and it is kept as text.
  EXPECT_EQ(std::get<ConnectByShell>(Clroot::parseRoot("ssh://host:65535/d")).port, "65535");
}

TEST(Clroot, PrintsRootStrings) {
  struct Case {
    clroot root;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ConnectLocal{nullopt}, "."},
      {ConnectLocal{"/home/u"}, "/home/u"},
      {ConnectLocal{"home/u"}, "home/u"},
      {ConnectLocal{"//remotehost/share/dir"}, "//remotehost/share/dir"},
      {ConnectLocal{"ssh:x"}, "file:///ssh:x"},
      {ConnectLocal{"rsh:x"}, "file:///rsh:x"},
      {ConnectLocal{"file:x"}, "file:///file:x"},
      {ConnectLocal{"socket:x"}, "file:///socket:x"},
      {ConnectLocal{"http://x"}, "file:///http://x"},
      {ConnectLocal{"remotehost:dir"}, "remotehost:dir"},
      {ConnectByShell{"ssh", "h", "u", "22", "dir"}, "ssh://u@h:22/dir"},
      {ConnectByShell{"ssh", "h", nullopt, nullopt, nullopt}, "ssh://h/"},
      {ConnectByShell{"ssh", "h", nullopt, nullopt, "/abs"}, "ssh://h//abs"},
      {ConnectByShell{"ssh2", "h", nullopt, nullopt, "d"}, "ssh://h/d"},
      {ConnectByShell{"rsh", "h", "u", nullopt, "d"}, "rsh://u@h/d"},
      {ConnectBySocket{"h", "4040", "d"}, "socket://h:4040/d"},
      {ConnectBySocket{"h", "4040", nullopt}, "socket://h:4040/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(c.root), c.text);
  }
}

// Whatever the parser accepts prints back as a string that parses to the
// same root: a profile written from parsed roots reads back unchanged.
TEST(Clroot, PrintedRootsParseBack) {
  const std::vector<std::string> texts = {
      "ssh://username@remotehost/dir",
      "ssh://remotehost//abs/dir",
      "ssh://remotehost",
      "ssh://remotehost:2222/dir",
      "rsh://u@h/d",
      "socket://h:4040/d",
      "socket://h:4040",
      "//remotehost/share/dir",
      "file:///home/u",
      "file:////home/u",
      "file:///ssh:x",
      "file:///file:",
      "file:///http://x",
      "remotehost:dir",
      "c:/data",
      "ssh://remotehost/dir?x",
      "",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    clroot r = Clroot::parseRoot(t);
    EXPECT_EQ(Clroot::parseRoot(show(r)), r);
  }
  // No path prints as ".", the same directory.
  EXPECT_EQ(Clroot::parseRoot(show(ConnectLocal{nullopt})), clroot(ConnectLocal{"."}));
  // With this setting the shell word is "ssh2" but the printed string says "ssh". The second parse
  // adds the version again, so the round trip holds only while the same setting is in force for
  // both.
  PrefsScope prefs({"sshversion = 2"});
  clroot r = Clroot::parseRoot("ssh://h/d");
  EXPECT_EQ(Clroot::parseRoot(show(r)), r);
}

}  // namespace
