// The start-up's root and password dialogs on an X server of the test's
// own: what each root dialog answers for what is typed and clicked, the
// second dialog's errors and sensitivity, the password dialog's answer and
// its Quit, the start-up and a change of profile asking for missing roots,
// and a real ssh client asking for a key's passphrase through the dialog.
// Dialogs are answered by GuiTest::Answerer; a click that opens a nested
// dialog is made from an idle callback, so that the answerer's own callback
// has returned and can answer the nested one.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "globals.h"
#include "gui/gui_support.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "remote.h"
#include "remote/connect_support.h"
#include "system/system.h"
#include "test_support.h"
#include "uigtk2.h"

using GuiTest::Answerer;

namespace {

namespace fs = std::filesystem;

// The widgets of a type under w, in widget order.
std::vector<GtkWidget*> find(GtkWidget* w, GType type) {
  std::vector<GtkWidget*> out;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* x) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(x, type)) out.push_back(x);
    if (!GTK_IS_CONTAINER(x)) return;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(x));
    for (GList* l = kids; l; l = l->next) walk(GTK_WIDGET(l->data));
    g_list_free(kids);
  };
  walk(w);
  return out;
}

// The button with that label (a radio button's text, "Browse").
GtkWidget* labelled(GtkWidget* w, const std::string& text) {
  for (GtkWidget* b : find(w, GTK_TYPE_BUTTON)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l && text == l) return b;
  }
  ADD_FAILURE() << "no button " << text;
  return nullptr;
}

// The second dialog's entries, in the order the dialog packs them.
struct secondEntries {
  GtkWidget *directory, *host, *user, *port;
};
secondEntries entriesOf(GtkWidget* w) {
  std::vector<GtkWidget*> e = find(w, GTK_TYPE_ENTRY);
  if (e.size() != 4) {
    ADD_FAILURE() << e.size() << " entries";
    return {};
  }
  return {e[0], e[1], e[2], e[3]};
}

void type(GtkWidget* entry, const std::string& text) {
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
}

void choose(GtkWidget* dialog, const std::string& kind) {
  if (GtkWidget* b = labelled(dialog, kind)) gtk_button_clicked(GTK_BUTTON(b));
}

// Runs f once from the main loop, after the current callback.
void afterThisCallback(std::function<void()> f) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return FALSE;
      },
      new std::function<void()>(std::move(f)));
}

void setArgv(const std::vector<std::string>& args) {
  static std::vector<std::string> kept;
  static std::vector<char*> ptrs;
  kept = args;
  ptrs.clear();
  for (auto& s : kept) ptrs.push_back(s.data());
  System::setArgv(static_cast<int>(ptrs.size()), ptrs.data());
}

const char* const kIntro = "Please enter the second directory you want to synchronize.";

class RootDialogs : public GuiTest::ProgramDirTest {
 protected:
  RootDialogs() : ProgramDirTest("parivo_gtkroots_") {}
  void SetUp() override {
    ProgramDirTest::SetUp();
    if (IsSkipped()) return;
    System::putenv("PARIVO", dir.path());
    setArgv({"parivo-gtk"});
  }
  void TearDown() override {
    ProgramDirTest::TearDown();
    Remote::forgetConnections();
    setArgv({"test"});
  }
};

TEST_F(RootDialogs, FirstRootAnswers) {
  struct Case {
    const char* name;
    std::function<void(GtkWidget*)> respond;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"closed by the window manager", [](GtkWidget* w) { GuiTest::closeFromFrame(w); },
       std::nullopt},
      {"Quit", [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-quit"); }, std::nullopt},
      // Not validated: an empty text is a local root with an empty path.
      {"empty entry and OK", [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-ok"); }, ""},
      {"Enter in the entry",
       [](GtkWidget* w) {
         type(find(w, GTK_TYPE_ENTRY).at(0), "/data/photos");
         GuiTest::pressKey(w, GDK_Return);
       },
       "/data/photos"},
      // A local path that would read as a protocol keeps its meaning.
      {"a path with a protocol's colon",
       [](GtkWidget* w) {
         type(find(w, GTK_TYPE_ENTRY).at(0), "ssh:x");
         GuiTest::clickButton(w, "gtk-ok");
       },
       "file:///ssh:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> root;
    {
      Answerer a({{{"Root selection", "Dir:", "Browse", Uigtk2::firstRootHelp()}, "", c.respond}});
      root = Uigtk2::getFirstRoot();
    }
    EXPECT_EQ(root, c.root);
  }
}

TEST_F(RootDialogs, HelpTextsNameTheProgram) {
  EXPECT_EQ(Uigtk2::firstRootHelp().rfind("You can use Parivo to synchronize a local directory", 0),
            0u);
  const std::string& h = Uigtk2::secondRootHelp();
  EXPECT_EQ(h.find("%s"), std::string::npos);
  EXPECT_NE(h.find("(Use \"Parivo -socket xxx\" on the remote machine to\nstart the Parivo "
                   "server.)"),
            std::string::npos);
  std::size_t names = 0;
  for (std::size_t i = h.find("Parivo"); i != std::string::npos; i = h.find("Parivo", i + 1))
    names++;
  EXPECT_EQ(names, 7u);
  // Help shows it over the dialog, which stays open.
  Answerer a({{{kIntro}, "second_root",
               [](GtkWidget* w) {
                 afterThisCallback([w] { GuiTest::clickButton(w, "gtk-help"); });
               }},
              {{"Picking roots", "Parivo can synchronize"}, "",
               [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-ok"); }},
              {{kIntro}, "", [](GtkWidget* w) { GuiTest::closeFromFrame(w); }}});
  EXPECT_EQ(Uigtk2::getSecondRoot(), std::nullopt);
}

TEST_F(RootDialogs, SecondRootTextsAndErrors) {
  struct Case {
    const char* kind;
    Uigtk2::rootFields typed;
    const char* then;  // a kind chosen after typing, or nullptr
    std::optional<std::string> root;
    std::string error;  // shown instead of a root; the dialog stays
  };
  const Case cases[] = {
      {"SSH", {"d", "", "h", ""}, nullptr, "ssh://h/d", ""},
      {"SSH", {"d", "u", "h", ""}, nullptr, "ssh://u@h/d", ""},
      {"RSH", {"d", "u", "h", ""}, nullptr, "rsh://u@h/d", ""},
      {"Socket", {"d", "", "h", "123"}, nullptr, "socket://h:123/d", ""},
      {"Socket", {"d", "", "h", ""}, nullptr, std::nullopt, "Please enter a port"},
      {"Socket", {"d", "", "h", "abc"}, nullptr, std::nullopt,
       "The port you specify must be an integer"},
      // The port left in the disabled entry goes into the ssh root.
      {"Socket", {"d", "", "h", "22"}, "SSH", "ssh://h:22/d", ""},
      // A local root reads only the directory.
      {"SSH", {"/srv/x", "u", "h", "9"}, "Local", "/srv/x", ""},
      {"Local", {"", "", "", ""}, nullptr, "", ""},
      // Host and directory may be empty.
      {"SSH", {"", "", "", ""}, nullptr, "ssh:///", ""},
      // The root becomes a profile line: a line break would add lines.
      {"SSH", {"d", "", "h\nroot = /etc", ""}, nullptr, std::nullopt,
       "Something's wrong with the values you entered, try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.typed.host + ":" + c.typed.port + " " +
                 (c.then ? c.then : ""));
    auto fill = [&c](GtkWidget* w) {
      choose(w, c.kind);
      secondEntries e = entriesOf(w);
      type(e.directory, c.typed.directory);
      type(e.user, c.typed.user);
      type(e.host, c.typed.host);
      type(e.port, c.typed.port);
      if (c.then) choose(w, c.then);
      afterThisCallback([w] { GuiTest::clickButton(w, "gtk-ok"); });
    };
    std::vector<GuiTest::Step> steps = {{{kIntro}, "", fill}};
    if (!c.error.empty()) {
      steps.push_back({{"Error", c.error}, "", [](GtkWidget* w) {
                         GuiTest::clickButton(w, "gtk-ok");
                       }});
      steps.push_back({{kIntro}, "", [](GtkWidget* w) { GuiTest::closeFromFrame(w); }});
    }
    std::optional<std::string> root;
    {
      Answerer a(steps);
      root = Uigtk2::getSecondRoot();
    }
    EXPECT_EQ(root, c.root);
  }
}

TEST_F(RootDialogs, SecondRootSensitivityFollowsTheKind) {
  struct Row {
    const char* kind;
    Uigtk2::connectionKind cell;
    bool host, user, port, browse;
  };
  const Row table[] = {
      {"SSH", Uigtk2::connectionKind::SSH, true, true, false, false},
      {"Socket", Uigtk2::connectionKind::SOCKET, true, false, true, false},
      {"RSH", Uigtk2::connectionKind::RSH, true, true, false, false},
      {"Local", Uigtk2::connectionKind::Local, false, false, false, true},
  };
  auto state = [](GtkWidget* w) {
    secondEntries e = entriesOf(w);
    return Uigtk2::rootFieldSensitivity{
        gtk_widget_get_sensitive(e.host) != FALSE, gtk_widget_get_sensitive(e.user) != FALSE,
        gtk_widget_get_sensitive(e.port) != FALSE,
        gtk_widget_get_sensitive(labelled(w, "Browse")) != FALSE};
  };
  Answerer a({{{kIntro}, "second_root_local", [&](GtkWidget* w) {
                 EXPECT_EQ(state(w), (Uigtk2::rootFieldSensitivity{false, false, false, true}));
                 secondEntries e = entriesOf(w);
                 for (const Row& r : table) {
                   SCOPED_TRACE(r.kind);
                   choose(w, r.kind);
                   Uigtk2::rootFieldSensitivity want{r.host, r.user, r.port, r.browse};
                   EXPECT_EQ(state(w), want);
                   EXPECT_EQ(Uigtk2::sensitivityOf(r.cell), want);
                   // Typed while enabled, kept while disabled.
                   if (r.port) type(e.port, "7");
                 }
                 EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(e.port)), "7");
                 GuiTest::closeFromFrame(w);
               }}});
  EXPECT_EQ(Uigtk2::getSecondRoot(), std::nullopt);
}

TEST_F(RootDialogs, SecondRootQuitLeavesTheProgram) {
  Answerer a({{{kIntro}, "", [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-quit"); }}});
  EXPECT_EQ(GuiTest::exitStatusOf([] { (void)Uigtk2::getSecondRoot(); }), 0);
}

TEST_F(RootDialogs, PasswordEnterReturnsTheHiddenText) {
  bool hidden = false;
  Answerer a({{{"Parivo: SSH connection", "Connecting to 'ssh://u@h/d'...",
                "Enter passphrase for key '/k<1>&b':"},
               "password",
               [&](GtkWidget* w) {
                 GtkWidget* e = find(w, GTK_TYPE_ENTRY).at(0);
                 hidden = !gtk_entry_get_visibility(GTK_ENTRY(e));
                 type(e, "two words");
                 // The entry has the focus: the key goes to it.
                 GuiTest::pressKey(w, GDK_Return);
               }}});
  EXPECT_EQ(Uigtk2::getPassword("ssh://u@h/d", "Enter passphrase for key '/k<1>&b':"),
            "two words");
  EXPECT_TRUE(hidden);
}

TEST_F(RootDialogs, PasswordQuitGoesToTheSafeExit) {
  const std::pair<const char*, std::function<void(GtkWidget*)>> ways[] = {
      {"Quit", [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-quit"); }},
      {"closed", [](GtkWidget* w) { GuiTest::closeFromFrame(w); }},
  };
  for (const auto& [name, respond] : ways) {
    SCOPED_TRACE(name);
    Answerer a({{{"SSH connection"}, "", respond}});
    EXPECT_EQ(GuiTest::exitStatusOf([] { (void)Uigtk2::getPassword("ssh://h/d", "Password:"); }),
              0);
    // Kept pending as well: the remote layer may drop the request.
    EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(0));
    Uigtk2::clearPendingExitForTesting();
  }
}

// The start-up on a profile without roots asks for both and writes them into
// the profile; a change of profile to one without roots asks too, and no
// answer ends the program with status 0.
TEST_F(RootDialogs, MissingRootsAreAskedFor) {
  std::string a = dir.path() + "/a", b = dir.path() + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  write("bare.prf", "# no roots\n");
  write("other.prf", "");
  setArgv({"parivo-gtk", "bare"});
  {
    Answerer ans({{{"Root selection", "Dir:"}, "first_root",
                   [&](GtkWidget* w) {
                     type(find(w, GTK_TYPE_ENTRY).at(0), a);
                     GuiTest::clickButton(w, "gtk-ok");
                   }},
                  {{kIntro}, "", [&](GtkWidget* w) {
                     type(entriesOf(w).directory, b);
                     GuiTest::pressKey(w, GDK_Return);
                   }}});
    Uigtk2::links().uiInit();
  }
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{a, b}));
  EXPECT_NE(contents("bare.prf").find("root = " + a + "\nroot = " + b),
            std::string::npos)
      << contents("bare.prf");
  Uigtk2::installMainCommands();
  Answerer ans({{{"Root selection", "Dir:"}, "", [](GtkWidget* w) { GuiTest::closeFromFrame(w); }}});
  EXPECT_EQ(GuiTest::exitStatusOf([] { Uigtk2::commands().loadProfile("other"); }), 0);
  EXPECT_EQ(contents("other.prf"), "");
}

// A real ssh client on the loopback sshd, with a key locked by a
// passphrase: ssh asks on its terminal, the password dialog answers, and
// the start-up connects to the server.
class SshPassphrase : public RootDialogs {
 protected:
  ConnectTest::ScratchDir sshDir{"gtkroots-sshd"};
  ConnectTest::LoopbackSshd sshd{sshDir};
  std::string sshArgs;
  void SetUp() override {
    RootDialogs::SetUp();
    if (IsSkipped()) return;
    sshd.start();
    if (!sshd.ready()) return;
    sshArgs = sshd.lockedKeyArgs(passphrase);
    fs::create_directories(sshDir / "replica");
    fs::create_directories(dir.path() + "/local");
    std::string remote =
        "ssh://" + sshd.user() + "@127.0.0.1:" + sshd.port() + "/" + (sshDir / "replica");
    std::ofstream(dir.path() + "/remote.prf")
        << "root = " << dir.path() << "/local\nroot = " << remote << "\nsshargs = " << sshArgs
        << "\nservercmd = PARIVOLOCALHOSTNAME=sshserver PARIVO=" << (sshDir / "pdir") << " "
        << ConnectTest::kProgram << "\n";
    setArgv({"parivo-gtk", "remote"});
  }
  void TearDown() override {
    try {
      Remote::close(Remote::hostConnection("sshserver"));
    } catch (const Util::Fatal&) {
    }
    RootDialogs::TearDown();
  }
  const std::string passphrase = "correct horse";
};

TEST_F(SshPassphrase, TheDialogAnswersTheRemoteShell) {
  if (!sshd.ready()) return;
  Answerer a({{{"SSH connection", "Connecting to 'ssh://", "passphrase"}, "ssh_passphrase",
               [&](GtkWidget* w) {
                 type(find(w, GTK_TYPE_ENTRY).at(0), passphrase);
                 GuiTest::pressKey(w, GDK_Return);
               }}});
  Uigtk2::links().uiInit();
  std::vector<Common::root> roots = Globals::rootsList();
  ASSERT_EQ(roots.size(), 2u);
  int remote = 0;
  for (const Common::root& r : roots)
    if (r.host == Common::host(Common::RemoteHost{"sshserver"})) remote++;
  EXPECT_EQ(remote, 1);
}

TEST_F(SshPassphrase, QuitAtThePassphraseEndsTheStartUpWithStatusZero) {
  if (!sshd.ready()) return;
  std::vector<std::string> shown;
  Answerer a({{{"SSH connection", "passphrase"}, "",
               [](GtkWidget* w) { GuiTest::clickButton(w, "gtk-quit"); }}});
  // As the window's start-up runs it: under the guard of the callbacks.
  Uigtk2::guarded([] { Uigtk2::links().uiInit(); });
  EXPECT_EQ(Uigtk2::pendingExit(), std::optional<int>(0));
}

}  // namespace
