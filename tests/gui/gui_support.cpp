/*
 * Drives the GTK 2 interface from tests: it reads the texts of windows, clicks, sends keys, takes
 * pictures and answers windows as they appear. Key and close events are built by hand and given
 * straight to GTK, so no keyboard or window manager takes part. Because an Answerer looks at the
 * windows from a timer in the main loop, it can act while the code under test is blocked in a
 * dialog. The synchronization helpers share one main window and one program directory per process,
 * while each SyncRoots brings its own pair of local roots.
 */
#include "gui/gui_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "globals.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "system/system.h"
#include "uigtk2.h"
#include "update.h"

namespace GuiTest {

// A missing display is recorded as a test failure as well as returned, so a caller that then skips
// does not hide it.
bool requireDisplay() {
  if (Uigtk2::gtkReady()) return true;
  auto failure = Uigtk2::initGtk();
  EXPECT_FALSE(failure.has_value()) << "no X display for a window test: " << failure.value_or("");
  return !failure;
}

namespace {

// Gathers texts depth first, a parent's before its children's. A stock button yields its stock id
// here and the text on show through the label inside it, so a test can look for either.
void collect(GtkWidget* w, std::vector<std::string>& out) {
  if (GTK_IS_WINDOW(w)) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    if (t && *t) out.emplace_back(t);
  }
  if (GTK_IS_LABEL(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_BUTTON(w)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    if (l) out.emplace_back(l);
  }
  if (GTK_IS_TEXT_VIEW(w)) out.push_back(bufferText(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w))));
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = nullptr;
    // Unlike gtk_container_get_children, forall also visits internal children. They are gathered
    // into a list first and walked afterwards.
    gtk_container_forall(
        GTK_CONTAINER(w), [](GtkWidget* c, gpointer p) { *static_cast<GList**>(p) = g_list_append(*static_cast<GList**>(p), c); },
        &kids);
    for (GList* k = kids; k; k = k->next) collect(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
  // The menu of an option menu is not its child.
  if (GTK_IS_OPTION_MENU(w)) {
    if (GtkWidget* m = gtk_option_menu_get_menu(GTK_OPTION_MENU(w))) collect(m, out);
  }
}

// Finds the first button, depth first, whose label is exactly the text; for a stock button that is
// the stock id. A button that does not match is still searched inside, being a container itself.
GtkWidget* findButton(GtkWidget* w, const std::string& text) {
  if (GTK_IS_BUTTON(w)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    if (l && text == l) return w;
  }
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  struct Search {
    const std::string* text;
    GtkWidget** found;
  } s{&text, &found};
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* c, gpointer p) {
        auto* s = static_cast<Search*>(p);
        // forall cannot be stopped early, so once something is found the remaining children are
        // passed over here.
        if (!*s->found) *s->found = findButton(c, *s->text);
      },
      &s);
  return found;
}

}  // namespace

std::vector<std::string> texts(GtkWidget* w) {
  std::vector<std::string> out;
  collect(w, out);
  return out;
}

std::string allText(GtkWidget* w) {
  std::string r;
  for (const auto& t : texts(w)) r += t + "\n";
  return r;
}

// Returns the path even when no picture could be written; the failure is recorded in the running
// test.
std::string screenshot(GtkWidget* window, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(PARIVO_BINARY_DIR) / "screenshots";
  fs::create_directories(dir);
  std::string path = (dir / (name + ".png")).string();
  GdkWindow* g = gtk_widget_get_window(window);
  if (!g) {
    ADD_FAILURE() << "no window to take a picture of: " << name;
    return path;
  }
  // Pending redraws are carried out and the X server is caught up with before the pixels are read,
  // or the picture could show an older state.
  gdk_window_process_all_updates();
  gdk_display_sync(gdk_display_get_default());
  int w = 0, h = 0;
  gdk_drawable_get_size(g, &w, &h);
  GdkPixbuf* p = gdk_pixbuf_get_from_drawable(nullptr, g, nullptr, 0, 0, 0, 0, w, h);
  if (!p) {
    ADD_FAILURE() << "the picture of " << name << " could not be taken";
    return path;
  }
  GError* err = nullptr;
  if (!gdk_pixbuf_save(p, path.c_str(), "png", &err, nullptr)) {
    ADD_FAILURE() << "cannot write " << path << ": " << (err ? err->message : "");
    if (err) g_error_free(err);
  }
  g_object_unref(p);
  return path;
}

bool clickButton(GtkWidget* window, const std::string& labelOrStock) {
  GtkWidget* b = findButton(window, labelOrStock);
  if (!b) {
    ADD_FAILURE() << "no button " << labelOrStock << " in:\n" << allText(window);
    return false;
  }
  gtk_button_clicked(GTK_BUTTON(b));
  return true;
}

// Sends a press and a release that carry keyval exactly as given. The hardware code is that of the
// first key able to produce it, or 0 if there is none.
void pressKey(GtkWidget* window, guint keyval, guint state) {
  GdkWindow* g = gtk_widget_get_window(window);
  ASSERT_NE(g, nullptr);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_default(), keyval, &keys, &n) && n > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    e->key.window = GDK_WINDOW(g_object_ref(g));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    e->key.hardware_keycode = code;
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// Works the other way round from pressKey: it picks a physical key and lets the keymap decide
// which value that key and the modifiers give. On a layout where "A" is the shifted "a", asking
// for "A" finds level 1, adds Shift, and the translation gives "A" again.
void typeKey(GtkWidget* window, guint keyval, guint state) {
  GdkWindow* g = gtk_widget_get_window(window);
  ASSERT_NE(g, nullptr);
  GdkKeymap* map = gdk_keymap_get_default();
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(map, keyval, &keys, &n) && n > 0)
      << "no key gives " << gdk_keyval_name(keyval);
  // The key where the value is least shifted, in the first group.
  GdkKeymapKey key = keys[0];
  for (gint i = 1; i < n; i++)
    if (keys[i].group < key.group || (keys[i].group == key.group && keys[i].level < key.level))
      key = keys[i];
  g_free(keys);
  if (key.level == 1) state |= GDK_SHIFT_MASK;
  guint typed = 0;
  ASSERT_TRUE(gdk_keymap_translate_keyboard_state(map, key.keycode,
                                                  static_cast<GdkModifierType>(state), key.group,
                                                  &typed, nullptr, nullptr, nullptr));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(g));
    e->key.send_event = TRUE;
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = typed;
    e->key.hardware_keycode = static_cast<guint16>(key.keycode);
    e->key.group = static_cast<guint8>(key.group);
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

// Delivers the delete event that a frame's close button causes. The window's own handler decides
// first; GTK destroys the window if the handler does not stop the event.
void closeFromFrame(GtkWidget* window) {
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->any.send_event = TRUE;
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// The list is freed but the widgets are not referenced, so the pointers hold only as long as the
// windows live.
std::vector<GtkWidget*> visibleToplevels() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (gtk_widget_get_visible(w) && gtk_widget_get_mapped(w)) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

namespace {
// Windows shown before an Answerer started are not the ones it waits for
// (marked, not remembered by address: a new window may take a dead one's).
const char* const kOld = "parivo-test-old";
// Only the presence of the mark counts, not its value. Marks stay on a window after the Answerer
// that set them is gone.
bool isOld(GtkWidget* w) {
  return g_object_get_data(G_OBJECT(w), kOld) != nullptr;
}
}  // namespace

// There must be at least one step, because poll reads the current step at its first tick.
Answerer::Answerer(std::vector<Step> steps) : steps_(std::move(steps)), seen_(steps_.size()) {
  for (GtkWidget* w : visibleToplevels()) g_object_set_data(G_OBJECT(w), kOld, this);
  // At the priority of the callbacks `later` queues, below the window's
  // own layout and drawing: a look at the windows that outranked them
  // would, on a machine so loaded that a look takes longer than the
  // period, be due again at every turn of the loop and keep them from ever
  // running (a click queued by a step would never come, and the next step
  // would wait for its window in vain).
  source_ = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, 20, &Answerer::poll, this, nullptr);
}

Answerer::~Answerer() {
  // poll clears source_ when it ends its timer by returning FALSE, so a source already gone is not
  // removed twice.
  if (source_) g_source_remove(source_);
  EXPECT_EQ(done_, steps_.size()) << "windows left unanswered";
}

// Handles one step at a time: it looks for a new window containing all the expected texts, lets it
// settle, records its texts and calls the response. If several windows match, the last one listed
// is taken.
gboolean Answerer::poll(gpointer p) {
  auto* self = static_cast<Answerer*>(p);
  // Counts ticks of 20 ms, not clock time, so the limit stretches on a slow machine. The count
  // starts again for each step.
  self->waitedMs_ += 20;
  const Step& step = self->steps_[self->done_];
  GtkWidget* found = nullptr;
  for (GtkWidget* w : visibleToplevels()) {
    if (isOld(w)) continue;
    std::string all = allText(w);
    bool ok = true;
    for (const auto& e : step.expect) ok = ok && all.find(e) != std::string::npos;
    if (ok) found = w;
  }
  if (!found) {
    self->mappedTicks_ = 0;
    if (self->waitedMs_ < kAnswerTimeoutMs) return TRUE;
    // Unblock the test: every new window goes.
    self->timedOut_ = true;
    std::string shown;
    for (GtkWidget* w : visibleToplevels())
      if (!isOld(w)) {
        shown += allText(w) + "----\n";
        gtk_widget_destroy(w);
      }
    ADD_FAILURE() << "no window with the expected texts appeared; shown:\n" << shown;
    self->source_ = 0;
    return FALSE;
  }
  // Let it draw itself before the picture is taken.
  if (++self->mappedTicks_ < 3) return TRUE;
  self->mappedTicks_ = 0;
  self->waitedMs_ = 0;
  self->seen_[self->done_] = texts(found);
  if (!step.shot.empty()) screenshot(found, step.shot);
  // The counters and source_ are settled before the response runs, since it may run any code;
  // afterwards only the local more is used. step still refers to the answered step, not the next.
  self->done_++;
  bool more = self->done_ < self->steps_.size();
  if (!more) self->source_ = 0;
  if (step.respond) step.respond(found);
  return more ? TRUE : FALSE;
}

// The predicate is tested before anything else, so a condition already true succeeds even with no
// time left. The loop never blocks: it sleeps 5 ms only when nothing was ready to run.
bool pumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An empty result means that f returned normally. Exceptions other than ExitRequest pass through
// to the caller.
std::optional<int> exitStatusOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Util::ExitRequest& e) {
    return e.code;
  }
  return std::nullopt;
}

namespace {
// Types derived from t match as well. Internal children are not visited, unlike in collect.
void collectOfType(GtkWidget* w, GType t, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, t)) out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collectOfType(GTK_WIDGET(l->data), t, out);
    g_list_free(kids);
  }
}
}  // namespace

std::vector<GtkWidget*> widgetsOf(GtkWidget* w, GType t) {
  std::vector<GtkWidget*> out;
  collectOfType(w, t, out);
  return out;
}

// The label is compared with its markup and mnemonic underscores, so labelText must contain them.
// The result is the widget the label's mnemonic points to, which is null if none was set.
GtkWidget* fieldOf(GtkWidget* w, const std::string& labelText) {
  for (GtkWidget* l : widgetsOf(w, GTK_TYPE_LABEL))
    if (labelText == gtk_label_get_label(GTK_LABEL(l)))
      return gtk_label_get_mnemonic_widget(GTK_LABEL(l));
  ADD_FAILURE() << "no field " << labelText;
  return nullptr;
}

void setField(GtkWidget* w, const std::string& labelText, const std::string& value) {
  if (GtkWidget* e = fieldOf(w, labelText)) gtk_entry_set_text(GTK_ENTRY(e), value.c_str());
}

// Returns null without recording a failure, so a test can also check that a button is absent;
// clickButton does record one.
GtkWidget* buttonOf(GtkWidget* w, const std::string& labelOrStock) {
  return findButton(w, labelOrStock);
}

std::vector<std::string> rowsOf(GtkTreeView* v) {
  std::vector<std::string> rows;
  GtkTreeModel* m = gtk_tree_view_get_model(v);
  GtkTreeIter it;
  for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
    gchar* t = nullptr;
    // Column 0 must hold strings. The model hands out a copy, which is freed below.
    gtk_tree_model_get(m, &it, 0, &t, -1);
    rows.push_back(t ? t : "");
    g_free(t);
  }
  return rows;
}

void selectRow(GtkTreeView* v, int row) {
  GtkTreeSelection* sel = gtk_tree_view_get_selection(v);
  // In a list that allows several selected rows, selecting one would otherwise add to the earlier
  // choice.
  gtk_tree_selection_unselect_all(sel);
  GtkTreePath* p = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(sel, p);
  gtk_tree_path_free(p);
}

void selectItems(const std::set<int>& rows) {
  GtkCList* list = Uigtk2::mainWindow().list;
  gtk_clist_unselect_all(list);
  for (int r : rows) gtk_clist_select_row(list, r, 0);
}

// Runs f once from the main loop, after the caller has returned to it or entered a nested one. The
// function lives on the heap because the caller's frame may be gone by then.
void later(std::function<void()> f) {
  auto* p = new std::function<void()>(std::move(f));
  g_idle_add(
      [](gpointer d) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(d);
        (*fn)();
        delete fn;
        return FALSE;
      },
      p);
}

namespace fs = std::filesystem;

std::string freshDir(const std::string& tag) {
  std::random_device rd;
  fs::path d;
  // create_directory returns false for a directory that already exists, so a name in use leads to
  // another number.
  do d = fs::temp_directory_path() / ("parivo-" + tag + "-" + std::to_string(rd()));
  while (!fs::create_directory(d));
  return fs::canonical(d).string();
}

// The directory is made and the environment set at the first call only; both then stay for the
// rest of the process.
const std::string& syncProgramDir() {
  static const std::string d = [] {
    std::string dir = freshDir("gtksync");
    System::putenv("PARIVO", dir);
    System::putenv("HOME", dir);
    return dir;
  }();
  return d;
}

namespace {
// Holds what createToplevelWindow returned. It is empty until buildSyncWindow has run, so
// firstDisplay calls that first.
std::function<void()>& firstDisplayAction() {
  static std::function<void()> f;
  return f;
}
}  // namespace

void buildSyncWindow() {
  static bool built = [] {
    // The environment has to name the test's directory before anything asks Os for a file in it.
    syncProgramDir();
    Util::supplyFileInParivoDirFn([](const std::string& n) { return Os::fileInParivoDir(n); });
    EXPECT_TRUE(requireDisplay());
    Uigtk2::installMainCommands();
    firstDisplayAction() = Uigtk2::createToplevelWindow();
    return true;
  }();
  (void)built;
}

void firstDisplay() {
  buildSyncWindow();
  firstDisplayAction()();
}

std::string bufferText(GtkTextBuffer* b) {
  GtkTextIter s, e;
  gtk_text_buffer_get_bounds(b, &s, &e);
  // FALSE leaves out text that a tag makes invisible.
  gchar* t = gtk_text_buffer_get_text(b, &s, &e, FALSE);
  std::string r = t;
  g_free(t);
  return r;
}

// Skips installRoots, so the paths are used as given and should already be canonical, as those
// from freshDir are.
void installLocalRoots(const std::string& a, const std::string& b) {
  std::vector<Common::root> rs = {
      Common::root{Common::LocalHost{}, Fspath::localString2fspath(a)},
      Common::root{Common::LocalHost{}, Fspath::localString2fspath(b)}};
  Globals::setRawRoots({a, b});
  Globals::setInstalledRoots(rs);
  Update::storeRootsName(rs);
}

void showItems(std::vector<Common::reconItem> items) {
  auto& all = Uigtk2::items();
  all.clear();
  for (auto& ri : items) {
    Uigtk2::itemState it;
    it.reconItem = std::move(ri);
    all.push_back(std::move(it));
  }
  // Rows selected in the previous list would now stand for other items.
  Uigtk2::selectedRows().clear();
  Uigtk2::displayMain();
}

SyncRoots::SyncRoots() : a(freshDir("synca")), b(freshDir("syncb")) {
  buildSyncWindow();
  installLocalRoots(a, b);
  // These settings are global, so values left by an earlier test are replaced. The single empty
  // path stands for the whole replica.
  Prefs::set(Globals::paths(), {Path::empty});
  Prefs::set(Globals::batch(), false);
  Uigtk2::pathsToRecheck().reset();
}

SyncRoots::~SyncRoots() {
  // The program directory outlives this object, so archive locks are released here and not left to
  // the next test.
  Lwt_unix::run(Update::unlockArchives());
  fs::remove_all(a);
  fs::remove_all(b);
}

void putFile(const std::string& p, const std::string& s) {
  // Binary mode keeps line ends as they are. The temporary stream closes at the end of the
  // statement, so the file can be read right after.
  std::ofstream(p, std::ios::binary) << s;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileContents(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string statusText() {
  GtkWidget* area = gtk_statusbar_get_message_area(Uigtk2::mainWindow().statusBar);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
  std::string t = kids && GTK_IS_LABEL(kids->data) ? gtk_label_get_text(GTK_LABEL(kids->data)) : "";
  g_list_free(kids);
  return Util::trimWhitespace(t);
}

std::vector<std::string> listedPaths() {
  std::vector<std::string> out;
  for (const auto& it : Uigtk2::items()) out.push_back(Path::toString(it.reconItem.path1));
  return out;
}

void go() {
  Uigtk2::getLock([] { Uigtk2::commands().synchronize(); });
}

void ProgramDirTest::SetUp() {
  if (!requireDisplay()) GTEST_SKIP();
  std::string d = dir.path();
  // The directory name is captured by value because the function stays installed after the fixture
  // is gone.
  Util::supplyFileInParivoDirFn([d](const std::string& n) { return d + "/" + n; });
}

void ProgramDirTest::TearDown() {
  for (GtkWidget* w : visibleToplevels()) gtk_widget_destroy(w);
  // The predicate is never true, so this simply runs the loop for 20 ms, letting callbacks still
  // queued finish before the next test.
  pumpUntil([] { return false; }, 20);
}

void ProgramDirTest::write(const std::string& name, const std::string& bytes) {
  TestSupport::writeFile(dir.path() + "/" + name, bytes);
}

std::string ProgramDirTest::contents(const std::string& name) {
  return TestSupport::readFile(dir.path() + "/" + name);
}

}  // namespace GuiTest
