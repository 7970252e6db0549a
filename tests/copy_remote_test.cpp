// The content transfer over a server process: the built program serving
// one replica on a local socket, the test process the other. What crosses
// the connection is measured by its byte counters.
#include "copy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "abort.h"
#include "clroot.h"
#include "copy_support.h"
#include "fault_ops.h"
#include "globals.h"
#include "model_support.h"
#include "remote.h"
#include "remote/connect_support.h"
#include "test_support.h"
#include "xferhint.h"

namespace {

using namespace CopyTest;

// Both counters only grow, so a test reads this before and after a copy and uses the difference.
double trafficSoFar() {
  return Remote::emittedBytes() + Remote::receivedBytes();
}

// Each test gets a scratch directory and a server process of its own. The server's replica lies on
// the same machine, so tests write and read files under srv_ directly, while the copy itself goes
// through the socket.
class CopyRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the socket server fails under Wine, not yet examined");
    // Connections from an earlier test must go first, because this test starts a different server
    // on its own port.
    Remote::forgetConnections();
    srv_ = dir_ / "srv";
    loc_ = dir_ / "loc";
    fs::create_directories(srv_);
    fs::create_directories(loc_ + "/sub");
    // A port that was free when asked for can be taken before the server binds it, so a failed
    // start is tried again with another port, at most five times.
    for (int attempt = 0; attempt < 5 && !server_; attempt++) {
      port_ = ConnectTest::freePort();
      // The server's home and data directories point into the scratch directory, away from the
      // user's own. The host name copyserver is fixed here because the fake copy program below
      // recognises remote paths by that prefix.
      std::vector<std::string> words = {"env", "HOME=" + dir_.path(), "PARIVO=" + (dir_ / "pdir"),
                                        "PARIVOLOCALHOSTNAME=copyserver", ConnectTest::kProgram,
                                        "-socket", port_};
      auto p = System::ops().open_process_full(ConnectTest::command(words));
      std::string seen;
      // Waiting for this line keeps the client from connecting before the server listens. On
      // success server_ takes over the process; otherwise it is closed at once and the loop
      // continues.
      if (ConnectTest::waitForLine(*p->err, "server started", &seen))
        server_ = std::move(p);
      else
        System::ops().close_process_full(std::move(p));
    }
    // A failed assertion here keeps the test body from running, but TearDown still runs, so it has
    // to cope with a null server_.
    ASSERT_TRUE(server_);
    std::string text = "socket://127.0.0.1:" + port_ + "/" + srv_;
    remote_ = Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
    local_ = localRoot(loc_);
    // Both roots are installed before any copy, since a peer may read only under the roots of the
    // synchronization, as a test below checks.
    Globals::setInstalledRoots({local_, remote_});
    Abort::reset();
  }
  void TearDown() override {
    Globals::setInstalledRoots({});
    Remote::forgetConnections();
    // The pointer is null when SetUp was skipped or no server started. Otherwise the process is
    // told to end before it is closed.
    if (server_) {
      ConnectTest::terminate(*server_);
      System::ops().close_process_full(std::move(server_));
    }
    Abort::reset();
  }
  // From the server's srv/<rel> into loc/sub/<temp>, final name "f".
  copyRequest fromServer(const std::string& rel) {
    // The record describes the source as it is at this moment, so a test writes the source first.
    // A change made after this call counts as a modification during the synchronization.
    return copyRequest{remote_, local_, rel, loc_ + "/sub", ".parivo.f.tmp", "f",
                       record(srv_, rel)};
  }
  // From loc/<rel> into the server's srv/<temp>, final name "f".
  copyRequest toServer(const std::string& rel) {
    return copyRequest{local_, remote_, rel, srv_, ".parivo.f.tmp", "f", record(loc_, rel)};
  }
  std::string localTemp() const { return loc_ + "/sub/.parivo.f.tmp"; }

  // Declared before the other members, so it is destroyed after them.
  ConnectTest::ScratchDir dir_{"copyremote"};
  std::string port_, srv_, loc_;
  std::unique_ptr<System::Process> server_;
  Common::root remote_, local_;
};

TEST_F(CopyRemoteTest, OneChangedByteOfTenMegabytesGoesAsADelta) {
  std::string old = bytes(10 << 20, 1), now = old;
  // The exclusive or with a nonzero value guarantees a different byte, here in the middle of the
  // file and far from either end.
  now[5 << 20] = static_cast<char>(now[5 << 20] ^ 0x5a);
  writeFile(loc_ + "/sub/f", old);
  writeFile(srv_ + "/a", now);
  copyRequest r = fromServer("a");
  // The update mode makes the file already at the final name, loc/sub/f, the base of the delta.
  r.mode = Files::copyMode::update(std::int64_t(old.size()), 0);
  double before = trafficSoFar();
  runCopy(r);
  double sent = trafficSoFar() - before;
  // The limit is 524288 bytes for a file of 10485760, far too little for sending it whole, yet
  // ample for signatures and a small delta.
  EXPECT_LT(sent, 0.05 * double(now.size())) << sent;
  EXPECT_TRUE(readFile(localTemp()) == now);
  // The copy ends at the temporary file, so the old version at the final name must be untouched.
  EXPECT_TRUE(readFile(loc_ + "/sub/f") == old);
}

TEST_F(CopyRemoteTest, NewAndEmptyFilesGoWholeBothWays) {
  for (std::size_t n : {std::size_t(0), std::size_t(3 << 20)}) {
    SCOPED_TRACE(n);
    std::string data = bytes(n, 2);
    writeFile(srv_ + "/a", data);
    {
      // The block ends the progress record before the copy in the other direction, so the totals
      // cover only the first one.
      ProgressScope progress;
      double before = trafficSoFar();
      Fileinfo::t info = runCopy(fromServer("a"));
      EXPECT_GE(trafficSoFar() - before, double(n));
      EXPECT_TRUE(readFile(localTemp()) == data);
      EXPECT_EQ(Props::length(info.props), std::int64_t(n));
      EXPECT_EQ(progress.total["r"], std::int64_t(n));
    }
    writeFile(loc_ + "/b", data);
    runCopy(toServer("b"));
    EXPECT_TRUE(readFile(srv_ + "/.parivo.f.tmp") == data);
    // The next size must find no temporary file on either side, or the copy could reuse or
    // continue it instead of sending the file whole.
    fs::remove(localTemp());
    fs::remove(srv_ + "/.parivo.f.tmp");
  }
}

// Without the stream every chunk is a request of its own, and the client
// bounds its transfers in flight.
TEST_F(CopyRemoteTest, WithoutTheStreamChunksGoAsRequests) {
  ModelSupport::PrefsScope prefs({"stream = false"});
  // The size is odd, 1048593 bytes, so it does not divide into chunks of an even size and the last
  // chunk is a short one.
  std::string data = bytes((1 << 20) + 17, 11);
  writeFile(loc_ + "/b", data);
  runCopy(toServer("b"));
  EXPECT_TRUE(readFile(srv_ + "/.parivo.f.tmp") == data);
}

TEST_F(CopyRemoteTest, ACompleteTemporaryFileIsReusedWithoutReadingTheSource) {
  std::string data = bytes(2 << 20, 3);
  writeFile(srv_ + "/a", data);
  writeFile(localTemp(), data);
  ProgressScope progress;
  double before = trafficSoFar();
  runCopy(fromServer("a"));
  // Only the source check crossed the connection.
  EXPECT_LT(trafficSoFar() - before, 4096.0);
  EXPECT_EQ(progress.total["alr"], std::int64_t(data.size()));
  // Using count avoids the indexing operator, which would insert a zero entry and hide whether
  // anything was reported under this label.
  EXPECT_EQ(progress.total.count("r"), 0u);
  EXPECT_TRUE(readFile(localTemp()) == data);
}

TEST_F(CopyRemoteTest, AFileOfTheSameContentsIsCopiedLocallyAndAStaleHintDropped) {
  ModelSupport::PrefsScope prefs;
  std::string data = bytes(1 << 20, 4);
  writeFile(srv_ + "/a", data);
  writeFile(loc_ + "/other", data);
  copyRequest r = fromServer("a");
  // The hint links the fingerprint of the wanted contents to a file already on the destination,
  // which allows a local copy in place of a transfer.
  Xferhint::insertEntry(local_.fspath, Path::fromString("other"), r.rec.fp);
  double before = trafficSoFar();
  runCopy(r);
  EXPECT_LT(trafficSoFar() - before, 4096.0);
  EXPECT_TRUE(readFile(localTemp()) == data);
  // If the finished temporary file stayed, the second run would simply reuse it and never look at
  // the hint.
  fs::remove(localTemp());

  // The candidate changed since: the contents are sent, and the hint now
  // names the file just received.
  std::string changed = data;
  changed[0] = static_cast<char>(changed[0] ^ 1);
  writeFile(loc_ + "/other", changed);
  // The fingerprint is still that of the original contents, but the file it leads to now has
  // another first byte. The copy must notice this and not deliver the wrong data.
  Xferhint::insertEntry(local_.fspath, Path::fromString("other"), r.rec.fp);
  before = trafficSoFar();
  runCopy(r);
  EXPECT_GE(trafficSoFar() - before, double(data.size()));
  EXPECT_TRUE(readFile(localTemp()) == data);
  auto hint = Xferhint::lookup(r.rec.fp);
  ASSERT_TRUE(hint);
  // The hint names the temporary file because these tests stop before anything is moved to the
  // final name.
  EXPECT_EQ(Path::toString(std::get<1>(*hint)), ".parivo.f.tmp");
  EXPECT_EQ(std::get<0>(*hint).str(), loc_ + "/sub");
}

// Two items of the same new contents at once: the second waits for the
// first and is then copied from it on the destination.
TEST_F(CopyRemoteTest, TransfersOfTheSameContentsAreQueuedAndTheSecondCopiesTheFirst) {
  ModelSupport::PrefsScope prefs;
  std::string data = bytes(1 << 20, 10);
  writeFile(srv_ + "/a", data);
  writeFile(srv_ + "/b", data);
  copyRequest ra = fromServer("a"), rb = fromServer("b");
  // Both items share a work directory, so the second needs its own temporary and final names, and
  // its own id to be a separate item.
  rb.temp = ".parivo.g.tmp";
  rb.final = "g";
  rb.id = 2;
  // This returns the pending copy without waiting for it. runCopy would finish the first before
  // the second began, and the two would never be in flight together.
  auto file = [](const copyRequest& r) {
    return Copy::file(r.from, p(r.pathFrom), r.to, Fspath::localString2fspath(r.workDir),
                      p(r.temp), p(r.final), r.mode, r.rec.desc, r.rec.fp, r.rec.stamp, r.rec.ress,
                      r.id);
  };
  double before = trafficSoFar();
  // Both copies are started before the loop runs. The binds drop the Fileinfo results, since join
  // takes threads that return unit.
  Lwt_unix::run(Lwt_util::join({Lwt::bind(file(ra), [](Fileinfo::t) { return Lwt::return_unit(); }),
                                Lwt::bind(file(rb), [](Fileinfo::t) { return Lwt::return_unit(); })}));
  double sent = trafficSoFar() - before;
  // Sending both files would take at least 2097152 bytes; the limit is about 1258291, which leaves
  // room for one file and the protocol around it.
  EXPECT_LT(sent, 1.2 * double(data.size())) << sent;
  EXPECT_TRUE(readFile(localTemp()) == data);
  EXPECT_TRUE(readFile(loc_ + "/sub/.parivo.g.tmp") == data);
}

// A partial temporary file is continued when at least 1 MiB of it matches
// the source and it is shorter than the source; otherwise it starts over.
TEST_F(CopyRemoteTest, APartialTemporaryFileIsResumedOnlyFromAValidPrefix) {
  const std::string data = bytes((3 << 20) + 5, 6);
  writeFile(srv_ + "/a", data);
  struct Case {
    std::string name;
    std::string temp;
    bool kept;
  };
  std::string badPrefix = data.substr(0, 2 << 20);
  // The wrong byte lies inside the part that would be kept, so the length alone looks fine and
  // only comparing contents reveals it.
  badPrefix[12345] = static_cast<char>(badPrefix[12345] ^ 1);
  std::string sameLength = data;
  // This file differs from the source in one byte but has its full length, so it is neither a
  // finished copy nor a shorter prefix that could be continued.
  sameLength[7] = static_cast<char>(sameLength[7] ^ 1);
  const std::vector<Case> cases = {
      {"one byte short of 1 MiB", data.substr(0, 1048575), false},
      {"exactly 1 MiB", data.substr(0, 1048576), true},
      {"2 MiB", data.substr(0, 2 << 20), true},
      {"as long as the source", sameLength, false},
      {"a bad prefix", badPrefix, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(localTemp(), c.temp);
    ProgressScope progress;
    double before = trafficSoFar();
    runCopy(fromServer("a"));
    double sent = trafficSoFar() - before;
    EXPECT_TRUE(readFile(localTemp()) == data);
    if (c.kept) {
      ASSERT_TRUE(progress.first);
      // A resumed copy first reports the kept bytes and then the rest, so the total still reaches
      // the full length. With exactly 1 MiB kept, the first report is 1048576 and the total
      // 3145733.
      EXPECT_EQ(*progress.first, (std::pair<std::string, Putil::Filesize::t>("r", c.temp.size())));
      EXPECT_EQ(progress.total["r"], std::int64_t(data.size()));
      // For the 1 MiB case at most 2097157 missing bytes plus 65536 for the protocol may cross,
      // clearly less than the whole file.
      EXPECT_LT(sent, double(data.size() - c.temp.size()) + 65536);
    } else {
      EXPECT_GE(sent, double(data.size()));
    }
    fs::remove(localTemp());
  }
}

// The source shrank below the kept prefix: the resume check fails on the
// source's side, which only means starting over, and the item then fails
// as a changed source, not the run.
TEST_F(CopyRemoteTest, ASourceShorterThanThePartialFileFailsOnlyTheItem) {
  std::string data = bytes(3 << 20, 12);
  writeFile(srv_ + "/a", data);
  // The request is made while the source still has 3 MiB. Cutting the file to 1048581 bytes
  // afterwards leaves it shorter than the 2 MiB temporary file.
  copyRequest r = fromServer("a");
  r.useStamp = false;
  writeFile(localTemp(), data.substr(0, 2 << 20));
  writeFile(srv_ + "/a", data.substr(0, (1 << 20) + 5));
  EXPECT_EQ(copyFailure(r), "The source file " + srv_ +
                                "/a\nhas been modified during synchronization.  Transfer aborted.");
}

// A resumed transfer of an update: only what follows the kept prefix is
// produced, as a delta against what follows it in the old file.
TEST_F(CopyRemoteTest, AResumedUpdateProducesOnlyTheRestAgainstTheRestOfTheOldFile) {
  std::string now = bytes(4 << 20, 7), old = now;
  old[3 << 20] = static_cast<char>(old[3 << 20] ^ 1);
  writeFile(srv_ + "/a", now);
  writeFile(loc_ + "/sub/f", old);
  // The kept prefix has 1048909 bytes, a length that is not a round one. The old file differs only
  // at 3 MiB, so the difference lies in the part still to be produced.
  writeFile(localTemp(), now.substr(0, (1 << 20) + 333));
  copyRequest r = fromServer("a");
  r.mode = Files::copyMode::update(std::int64_t(old.size()), 0);
  double before = trafficSoFar();
  runCopy(r);
  // The limit is about 209715 bytes, while 3145395 bytes follow the prefix. Sending the rest as
  // plain data would exceed it many times over.
  EXPECT_LT(trafficSoFar() - before, 0.05 * double(now.size()));
  EXPECT_TRUE(readFile(localTemp()) == now);
}

TEST_F(CopyRemoteTest, AnItemStopsAfterMaxerrorsFailures) {
  writeFile(srv_ + "/a", "contents");
  copyRequest r = fromServer("a");
  for (int maxerrors : {1, 3}) {
    SCOPED_TRACE(maxerrors);
    ModelSupport::PrefsScope prefs({"maxerrors = " + std::to_string(maxerrors)});
    // Failures counted in the previous round must be cleared, or the second limit would start
    // partly used up.
    Abort::reset();
    for (int failures = 0; failures < maxerrors; failures++) {
      fs::remove(localTemp());
      runCopy(r);
      // Each round copies successfully and then records one failure for the item. With a limit of
      // 3, three copies pass and the fourth attempt is refused before it creates a temporary file.
      Abort::file(r.id);
    }
    fs::remove(localTemp());
    EXPECT_EQ(copyFailure(r), "Aborted");
    EXPECT_FALSE(fs::exists(localTemp()));
  }
}

TEST_F(CopyRemoteTest, AReceivedFileOfTheWrongFingerprintIsSavedAsBad) {
  std::string data = bytes(100000, 8);
  writeFile(srv_ + "/a", data);
  writeFile(loc_ + "/sub/f", "the destination's own version");
  copyRequest r = fromServer("a");
  TestSupport::ReplicaFaultScope faults;
  std::string temp = localTemp();
  // The hook runs when the mode of the received file is set, after its contents were written and
  // before they are checked. It flips one byte and keeps the length, so only the fingerprint can
  // tell. Calls for other paths pass through.
  faults.ops().onCall("chmod", [temp](int, const std::string& arg) {
    if (arg != temp) return;
    std::string d = readFile(temp);
    d[99] = static_cast<char>(d[99] ^ 1);
    writeFile(temp, d);
  });
  std::string msg = copyFailure(r);
  EXPECT_NE(msg.find("was incorrectly transferred  (fingerprint mismatch in file contents)"),
            std::string::npos)
      << msg;
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(readFile(loc_ + "/sub/f"), "the destination's own version");
  // The rejected data is kept under a name containing f-bad, exactly once, while the temporary
  // name is free again and the existing file is unchanged.
  int bad = 0;
  for (const auto& e : fs::directory_iterator(loc_ + "/sub"))
    if (e.path().filename().string().find("f-bad") != std::string::npos) bad++;
  EXPECT_EQ(bad, 1);
}

// The source grows while the server receives it: the item fails after the
// transfer, and nothing reaches the final name.
TEST_F(CopyRemoteTest, AFileChangingWhileItIsSentFailsTheItem) {
  std::string data = bytes(2 << 20, 9);
  writeFile(loc_ + "/a", data);
  writeFile(srv_ + "/f", "the server's own version");
  copyRequest r = toServer("a");
  r.useStamp = false;
  bool changed = false;
  std::string src = loc_ + "/a";
  // The printer is used as a hook into the running transfer: the first report under "r" shows that
  // data is moving, and the flag limits the append to one time. It captures local variables by
  // reference, so it must be removed before the test returns.
  Putil::setProgressPrinter([&](Putil::ItemId::t, Putil::Filesize::t, const std::string& l) {
    if (l == "r" && !changed) {
      changed = true;
      std::ofstream(src, std::ios::binary | std::ios::app) << "appended while being sent";
    }
  });
  std::string msg = copyFailure(r);
  Putil::setProgressPrinter(nullptr);
  // Without this check the test could fail to touch the source at all and leave the cause of a
  // missing error unclear.
  EXPECT_TRUE(changed);
  EXPECT_EQ(msg, "The source file " + src +
                     "\nhas been modified during synchronization.  Transfer aborted.");
  EXPECT_EQ(readFile(srv_ + "/f"), "the server's own version");
}

TEST_F(CopyRemoteTest, APeerReadsOnlyTheRootsOfTheSynchronization) {
  writeFile(dir_ / "secret", "not in any replica");
  writeFile(srv_ + "/a", "contents");
  copyRequest r = fromServer("a");
  // The scratch directory contains the server's root but is not itself a root, so being a parent
  // of one must not be enough.
  r.from.fspath = Fspath::localString2fspath(dir_.path());
  r.pathFrom = "secret";
  // No honest peer names another source: the connection ends.
  std::string msg;
  // Only Util::Fatal is caught here. A failure of the single item would escape and fail the test,
  // since this case has to end the whole connection.
  try {
    runCopy(r);
    ADD_FAILURE() << "the copy succeeded";
  } catch (const Util::Fatal& e) {
    msg = e.message();
  }
  EXPECT_NE(msg.find("Protocol error: the peer asked to read under the path " + dir_.path() +
                     ", which is not a root of this synchronization"),
            std::string::npos)
      << msg;
  EXPECT_FALSE(fs::exists(localTemp()));
}

// ---- The external copy program -------------------------------------------------

// A copy program that reads a path given as "copyserver:<path>" the way the
// server's shell would (a hostile name not quoted for it runs there),
// records its arguments, and copies: whole, the rest after a partial file,
// too short, or with the right length and the wrong bytes.
class ExternalCopyTest : public CopyRemoteTest {
 protected:
  void SetUp() override {
    CopyRemoteTest::SetUp();
    // A skip or failed assertion in the base SetUp returns only from that function, so it has to
    // be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(dir_ / "cwd");
    // The script gets the mode, source and destination as its three arguments. For a remote path,
    // eval removes one level of quoting, as a remote shell would. With 1000 bytes present, rest
    // starts at byte 1001; garble shifts every byte value by one and keeps the length. An unknown
    // mode such as "nothing" writes nothing and still succeeds.
    ConnectTest::writeScript(
        dir_ / "fakecopy",
        "cd " + Putil::quotes(dir_ / "cwd") + " || exit 1\n" +
            "printf '%s\\n' \"$@\" >> " + Putil::quotes(calls()) + "\n" +
            "at() { case \"$1\" in copyserver:*) eval \"set -- ${1#copyserver:}\";; esac;"
            " printf '%s' \"$1\"; }\n"
            "src=$(at \"$2\"); dst=$(at \"$3\")\n"
            "case \"$1\" in\n"
            "  whole) cat \"$src\" > \"$dst\";;\n"
            "  rest) n=$(wc -c < \"$dst\"); tail -c +$((n + 1)) \"$src\" >> \"$dst\";;\n"
            "  short) head -c 10 \"$src\" > \"$dst\";;\n"
            "  garble) tr '\\000-\\377' '\\001-\\377\\000' < \"$src\" > \"$dst\";;\n"
            "esac\n");
  }
  // The script appends one line for each argument, so a test removes this file before a copy whose
  // arguments it wants to examine.
  std::string calls() const { return dir_ / "calls"; }
  std::vector<std::string> prefsFor(const std::string& mode) const {
    // A threshold of 0 sends even small new files to the program. The mode applies only to whole
    // copies; continuing a partial file always uses rest.
    return {"copythreshold = 0", "copyprog = " + (dir_ / "fakecopy") + " " + mode,
            "copyprogrest = " + (dir_ / "fakecopy") + " rest", "logfile = " + (dir_ / "log")};
  }
  // The preferences here and on the server.
  void usePrefs(const std::vector<std::string>& lines) {
    // emplace destroys the earlier scope before it builds the new one, so the old scope's cleanup
    // cannot undo the new settings.
    prefs_.emplace(lines);
    Lwt_unix::run(Globals::propagatePrefs());
  }
  std::optional<ModelSupport::PrefsScope> prefs_;
};

TEST_F(ExternalCopyTest, ANewFileGoesThroughTheProgramBothWaysWhateverItsName) {
  usePrefs(prefsFor("whole"));
  struct Case {
    bool toServer;
    std::string name;
  };
  const std::vector<Case> cases = {
      {true, "plain"},
      {true, "a b;$(touch pwned)'q\"`touch pwned2`"},
      {false, "x ; touch pwned3 & 'y'"},
      {false, "$HOME\\n*"},
  };
  unsigned seed = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents of its own: no case copies an earlier one's result locally.
    const std::string data = bytes(300000, seed++);
    fs::remove(calls());
    // The temporary name contains the awkward name as well, so both the source and the destination
    // path test the quoting.
    std::string temp = ".parivo." + c.name + ".tmp";
    copyRequest r;
    if (c.toServer) {
      writeFile(loc_ + "/" + c.name, data);
      r = copyRequest{local_, remote_, c.name, srv_, temp, c.name, record(loc_, c.name)};
    } else {
      writeFile(srv_ + "/" + c.name, data);
      r = copyRequest{remote_, local_, c.name, loc_ + "/sub", temp, c.name, record(srv_, c.name)};
    }
    ProgressScope progress;
    Fileinfo::t info = runCopy(r);
    EXPECT_TRUE(readFile(r.workDir + "/" + temp) == data);
    EXPECT_EQ(Props::length(info.props), std::int64_t(data.size()));
    EXPECT_EQ(progress.total["ext"], std::int64_t(data.size()));
    EXPECT_EQ(progress.total["r"], 0);
    std::vector<std::string> args = ConnectTest::lines(readFile(calls()));
    // One call leaves three lines, the mode and the two paths. The names contain a backslash
    // followed by n but no real newline, so the count is reliable.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "whole");
    EXPECT_EQ(args[c.toServer ? 2 : 1].rfind("copyserver:", 0), 0u);
    // The script works in this directory, so a touch that escaped from its quotes would leave a
    // file here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cwd"), fs::directory_iterator{}), 0);
    // The command line is in the transfer log.
    EXPECT_NE(readFile(dir_ / "log").find(dir_ / "fakecopy whole '"), std::string::npos);
  }
}

TEST_F(ExternalCopyTest, APartialTemporaryFileIsContinuedAndAnEmptyOneReplaced) {
  usePrefs(prefsFor("whole"));
  const std::string data = bytes(200000, 22);
  writeFile(loc_ + "/a", data);
  struct Case {
    std::string name;
    std::optional<std::string> temp;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"no temporary file", std::nullopt, "whole"},
      {"an empty one", "", "whole"},
      {"a partial one, read-only", data.substr(0, 1000), "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls());
    std::string temp = srv_ + "/.parivo.f.tmp";
    fs::remove(temp);
    if (c.temp) {
      writeFile(temp, *c.temp);
      // A partial file left read-only has to become writable before the script can append to it.
      fs::permissions(temp, fs::perms::owner_read);
    }
    runCopy(toServer("a"));
    EXPECT_TRUE(readFile(temp) == data);
    // The first recorded line is the mode. An empty temporary file has nothing to continue, so the
    // program for whole copies is used, as if there were no file.
    EXPECT_EQ(ConnectTest::lines(readFile(calls())).at(0), c.program);
  }
}

TEST_F(ExternalCopyTest, WhatTheProgramWroteIsCheckedAndAnUpdateNeverUsesIt) {
  const std::string data = bytes(150000, 23);
  writeFile(loc_ + "/a", data);
  writeFile(srv_ + "/f", "the server's own version");
  struct Case {
    std::string mode;
    std::string failure;  // a part of it
  };
  const std::vector<Case> cases = {
      {"short", "External copy program did not create target file (or bad length): .parivo.f.tmp"},
      {"nothing", "External copy program did not create target file (or bad length): .parivo.f.tmp"},
      {"garble", "was incorrectly transferred  (fingerprint mismatch in file contents)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    usePrefs(prefsFor(c.mode));
    fs::remove(srv_ + "/.parivo.f.tmp");
    std::string msg = copyFailure(toServer("a"));
    EXPECT_NE(msg.find(c.failure), std::string::npos) << msg;
    EXPECT_EQ(readFile(srv_ + "/f"), "the server's own version");
  }
  // An update of an existing file goes over the protocol.
  usePrefs(prefsFor("whole"));
  // The failing cases above ran the script and left this file behind. It must go, because its
  // absence at the end is the proof that the update did not use the program.
  fs::remove(calls());
  copyRequest r = toServer("a");
  // The 24 is the length of the version already at the final name on the server.
  r.mode = Files::copyMode::update(24, 0);
  runCopy(r);
  EXPECT_TRUE(readFile(srv_ + "/.parivo.f.tmp") == data);
  EXPECT_FALSE(fs::exists(calls()));
}

}  // namespace
