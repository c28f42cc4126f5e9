// The real settings window under the offscreen platform, started over a
// filled hive in a prefix of its own: keys typed, the focus moved with Tab,
// paths dropped through the window's own drop dispatch, buttons clicked.
// Where the program ends, the test forks (a death test) and looks at what the
// ended program left in the hive.
#include <gtest/gtest.h>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "automation/create.h"
#include "automation/variant.h"
#include "end_program.h"
#include "filled_hive.h"
#include "form1.h"
#include "hive/hive.h"
#include "look.h"
#include "msgbox/msgbox.h"
#include "qt_messages.h"
#include "registry/shell.h"
#include "sealbox/sealbox.h"
#include "settings/design.h"
#include "settings/memory_form.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "stop_signals.h"
#include "testsupport/prefix.h"
#include "widgets.h"

namespace {

using windowtest::StoredValue;

QtMessageHandler gQtMessages = nullptr;

// A drop onto a box that takes none reaches the window with no target; Qt
// says so on every such drop, which is what these tests do on purpose.
void QuietAboutRefusedDrops(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
  if (message.contains("No drag target set")) return;
  gQtMessages(type, context, message);
}

QApplication& App() {
  static int argc = 1;
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // No screen: message boxes go to standard error and return at once.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    gQtMessages = qInstallMessageHandler(QuietAboutRefusedDrops);
    auto* a = new QApplication(argc, argv);
    window::PrepareApplication(*a);
    return a;
  }();
  return *app;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Types the text as a keyboard would, character by character; full-width
// characters arrive as the text of a key event, as from a keyboard layout
// that sends them without the input method.
void Type(QWidget* w, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

// Puts the focus into a box, selects its text and types over it.
void TypeOver(QLineEdit* box, const std::string& text) {
  box->setFocus(Qt::MouseFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), box);
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(box, Qt::Key_Delete);
  ASSERT_EQ(box->text(), "");
  Type(box, Q(text));
}

void PressTab() { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); }

// Drags the data onto a control through the window's own drop dispatch,
// which picks the control under the point and asks it; true when the drop
// was taken.
bool Drop(QWidget* form, QWidget* target, const QMimeData& data) {
  QWindow* window = form->windowHandle();
  const QPointF at = target->mapTo(form, target->rect().center());
  const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  QDragEnterEvent enter(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &move);
  QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &drop);
  return drop.isAccepted();
}

std::unique_ptr<QMimeData> Paths(const std::vector<std::filesystem::path>& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(Q(p.string()));
  data->setUrls(urls);
  return data;
}

// What the window starts over: the application, a filled hive in a prefix of
// its own, and an end of the program that no test expects failing the test
// instead of ending the test binary with a success status.
class FilledHiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    previousHook_ = window::SetEndProgramHook([] { throw settings::ProgramEnded(); });
    // The encryption key of the password step stays inside the prefix.
    keys_.emplace("XDG_DATA_HOME", (prefix_ / "data").string());
    install_ = windowtest::FillHive(prefix_.path());
  }
  void TearDown() override { window::SetEndProgramHook(previousHook_); }

  testsupport::TempPrefix prefix_;
  std::optional<testsupport::ScopedEnv> keys_;
  windowtest::Installation install_;
  std::function<void()> previousHook_;
};

class WindowTest : public FilledHiveTest {
 protected:
  void SetUp() override {
    FilledHiveTest::SetUp();
    form_ = std::make_unique<window::Form1>();
    form_->Load();
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  }

  void TearDown() override {
    form_.reset();
    FilledHiveTest::TearDown();
    keys_.reset();
  }

  QLineEdit* Box(int n) { return form_->TextBox(n); }

  std::unique_ptr<window::Form1> form_;
};

// Type into the box, leave it with Tab, read the box.
struct FieldCase {
  int box;
  const char* typed;
  const char* expected;
};

TEST_F(WindowTest, FieldChecksRunWhenTabLeavesTheBox) {
  const std::string displayPage(settings::design::kDisplayPageAddress);
  const FieldCase cases[] = {
      {6, "１１０", "110"},  // full-width digits are narrowed and stay
      {6, "0", "110"},
      {6, "1", "1"},  // accepted when typed, unlike at start-up
      {6, "65535", "65535"},
      {6, "65536", "110"},
      {6, "80.4", "80.4"},  // its integer value 80 is in range: kept as typed
      {6, " 80 ", " 80 "},  // blanks around the digits stay
      {6, "", "110"},
      {6, "pop", "110"},
      {6, "4294967297", "110"},  // does not fit in 32 bits
      {7, "", "15"},
      {7, "0", "15"},
      {7, "-3", "15"},
      {7, "２０", "20"},
      {7, "5", "5"},
      {7, "2.5", "2.5"},  // rounds to 2 (halves to even): in range, kept as typed
      {7, "0.5", "15"},   // rounds to 0
      {19, "", "Web日記です"},
      {19, " ", " "},
      {20, "", displayPage.c_str()},
      {23, "-1", "0"},
      {23, "0", "0"},
      {23, "１２８", "128"},
      {24, "", "30"},
      {24, "-5", "30"},
      {24, "45", "45"},
      {25, "3", "0"},
      {25, " 1", "0"},  // compared as typed: no trimming
      {25, "１", "0"},  // and no narrowing
      {25, "2", "2"},
      {26, "ten", "ten"},  // Text26 has no field check
      {1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Text" + std::to_string(c.box) + " typed \"" + c.typed + "\"");
    QLineEdit* box = Box(c.box);
    TypeOver(box, c.typed);
    PressTab();
    EXPECT_NE(QApplication::focusWidget(), box);
    EXPECT_EQ(box->text().toStdString(), c.expected);
  }
}

TEST_F(WindowTest, NoCheckWhenTheWindowLosesTheFocusToAnotherProgram) {
  QLineEdit* port = Box(6);
  TypeOver(port, "");
  // Another top-level window takes the focus, as another program would.
  QWidget other;
  other.setGeometry(700, 0, 100, 100);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(port->text(), "");

  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  ASSERT_EQ(QApplication::focusWidget(), port);
  PressTab();
  EXPECT_EQ(port->text(), "110");
}

TEST_F(WindowTest, TabWalksAllControlsInTheFormsOrder) {
  const std::vector<std::string> order = {
      "Text2",    "Text1",    "Text3",    "Text6",  "Text4",  "Text5",  "Text9",  "Text10",
      "Text7",    "Text8",    "Text14",   "Text11", "Text12", "Text13", "Text15", "Text16",
      "Text17",   "Text22",   "Text18",   "Check2", "Text19", "Text20", "Text21", "Check1",
      "Check3",   "Check4",   "Check5",   "Check6", "Text23", "Text24", "Text25", "Check7",
      "Command1", "Command2", "Command3", "Check8", "Text26"};
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  std::vector<std::string> walked = {QApplication::focusWidget()->objectName().toStdString()};
  for (size_t i = 0; i < order.size(); ++i) {
    PressTab();
    walked.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  std::vector<std::string> expected = order;
  expected.push_back("Text2");  // and round again
  EXPECT_EQ(walked, expected);
}

// What a drop onto each box does with one existing item.
TEST_F(WindowTest, DroppedPathsFillTheDropBoxes) {
  struct Case {
    int box;
    std::filesystem::path item;
    std::string expected;
  };
  const auto dropped = prefix_ / "dropped";
  std::filesystem::create_directories(dropped / "folder");
  testsupport::WriteFile(dropped / "entries.xml", "<x/>");
  const Case cases[] = {
      {4, dropped / "folder", (dropped / "folder").string() + "/"},
      {5, dropped / "folder", (dropped / "folder").string() + "/"},
      {9, dropped / "folder", (dropped / "folder").string() + "/"},
      {8, dropped / "entries.xml", (dropped / "entries.xml").string()},
      {14, dropped / "entries.xml", (dropped / "entries.xml").string()},
      // The root folder: the "/" appended makes a pair, which is collapsed.
      {4, "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Text" + std::to_string(c.box) + " <- " + c.item.string());
    auto data = Paths({c.item});
    EXPECT_TRUE(Drop(form_.get(), Box(c.box), *data));
    EXPECT_EQ(Box(c.box)->text().toStdString(), c.expected);
  }
  // Nothing is saved by a drop.
  EXPECT_EQ(StoredValue("BASP21TempDir"), install_.mailFolder.string() + "/");
}

TEST_F(WindowTest, TwoFilesDroppedAtOnceGiveTheFirst) {
  testsupport::WriteFile(prefix_ / "first.xml", "");
  testsupport::WriteFile(prefix_ / "second.xml", "");
  auto data = Paths({prefix_ / "first.xml", prefix_ / "second.xml"});
  EXPECT_TRUE(Drop(form_.get(), Box(8), *data));
  EXPECT_EQ(Box(8)->text().toStdString(), (prefix_ / "first.xml").string());
}

TEST_F(WindowTest, OtherBoxesTakeNoDropNotEvenText) {
  testsupport::WriteFile(prefix_ / "file.txt", "");
  auto file = Paths({prefix_ / "file.txt"});
  QMimeData text;
  text.setText("dragged text");
  for (int n = 1; n <= settings::design::kTextBoxes; ++n) {
    SCOPED_TRACE("Text" + std::to_string(n));
    const bool dropBox = n == 4 || n == 5 || n == 8 || n == 9 || n == 14;
    const QString before = Box(n)->text();
    // Dragged text goes into no box, a drop box included.
    EXPECT_FALSE(Drop(form_.get(), Box(n), text));
    EXPECT_EQ(Box(n)->text(), before);
    if (!dropBox) {
      EXPECT_FALSE(Drop(form_.get(), Box(n), *file));
      EXPECT_EQ(Box(n)->text(), before);
    }
  }
  // Text10 by name, the case the form calls out.
  EXPECT_EQ(Box(10)->text().toStdString(), "http://localhost/Quillpost3/att/");
}

TEST_F(WindowTest, SaveAfterEmptyingThePortStoresItsDefault) {
  TypeOver(Box(6), "");
  testing::internal::CaptureStderr();
  // The click moves the focus to the button first, so the port is checked
  // before Save writes it.
  QTest::mouseClick(form_->Command(1), Qt::LeftButton);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Box(6)->text(), "110");
  EXPECT_EQ(StoredValue("POP3ServerPort"), "110");
  EXPECT_EQ(StoredValue("POP3ServerPasswordFlg"), "0");
  EXPECT_EQ(StoredValue("POP3ServerPassword"), "sakura-2024");
  EXPECT_NE(shown.find("[保存完了] 次回起動時(NTサービスなどで)にパスワードは暗号化されます"),
            std::string::npos)
      << shown;
}

// Save never writes over a change that another writer (the reg tool, an
// import, a second copy) made to the key after the window loaded it, without
// asking. The default answer, and the one without a screen, keeps what is
// stored and loads it into the window; Yes writes the window over it.
class SaveOverAnotherWritersChangeTest : public WindowTest {
 protected:
  static void Store(const std::string& name, const std::string& value) {
    registry::RegWrite(std::string(windowtest::kKey) + name, automation::Variant(value), "REG_SZ");
  }
  // Another writer stores a host and an encrypted password; the user edits
  // the address for notices and clicks Save.
  std::string ChangeStoredThenSave() {
    auto sealbox = automation::CreateObject(sealbox::kProgId);
    Store("POP3ServerHost", "imported.example.jp");
    Store("POP3ServerPassword",
          sealbox
              ->Call("Encrypt", {automation::Variant("imported-pass"),
                                 automation::Variant(std::string(settings::kApplicationText))})
              .ToText());
    Store("POP3ServerPasswordFlg", "1");
    TypeOver(Box(17), "edited@example.jp");
    testing::internal::CaptureStderr();
    QTest::mouseClick(form_->Command(1), Qt::LeftButton);
    return testing::internal::GetCapturedStderr();
  }
  static constexpr const char* kQuestion = "[設定の上書き] ";
};

TEST_F(SaveOverAnotherWritersChangeTest, TheDefaultKeepsTheStoredSettingsAndLoadsThem) {
  const std::string err = ChangeStoredThenSave();
  EXPECT_NE(err.find(kQuestion), std::string::npos) << err;
  // The question names what changed, never a value. (Start-up had already
  // set the flag to "1" when it encrypted the password.)
  EXPECT_NE(err.find(": POP3ServerHost, POP3ServerPassword  "), std::string::npos) << err;
  EXPECT_EQ(err.find("imported-pass"), std::string::npos) << err;
  EXPECT_NE(err.find(" -> いいえ\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[保存完了]"), std::string::npos) << "nothing saved: " << err;
  EXPECT_EQ(StoredValue("POP3ServerHost"), "imported.example.jp");
  EXPECT_EQ(StoredValue("POP3ServerPasswordFlg"), "1");
  EXPECT_EQ(StoredValue("AlertMailAddress"), "writer@example.jp");
  // The window shows what is stored, the password decrypted.
  EXPECT_EQ(form_->Text(1), "imported.example.jp");
  EXPECT_EQ(form_->Text(3), "imported-pass");
  EXPECT_EQ(form_->Text(17), "writer@example.jp");
  EXPECT_EQ(form_->Text(2), "diary");
  EXPECT_EQ(form_->LabelCaption(14), "57");

  // Now the window has seen the change: the next Save writes without asking.
  TypeOver(Box(17), "edited@example.jp");
  testing::internal::CaptureStderr();
  QTest::mouseClick(form_->Command(1), Qt::LeftButton);
  const std::string again = testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.find(kQuestion), std::string::npos) << again;
  EXPECT_NE(again.find("[保存完了]"), std::string::npos) << again;
  EXPECT_EQ(StoredValue("AlertMailAddress"), "edited@example.jp");
  EXPECT_EQ(StoredValue("POP3ServerHost"), "imported.example.jp");
  EXPECT_EQ(StoredValue("POP3ServerPassword"), "imported-pass");
  EXPECT_EQ(StoredValue("POP3ServerPasswordFlg"), "0");
}

TEST_F(SaveOverAnotherWritersChangeTest, YesWritesTheWindowOverIt) {
  msgbox::SetNextAnswer(msgbox::Answer::Yes);
  const std::string err = ChangeStoredThenSave();
  EXPECT_NE(err.find(kQuestion), std::string::npos) << err;
  EXPECT_NE(err.find(" -> はい\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[保存完了]"), std::string::npos) << err;
  EXPECT_EQ(StoredValue("POP3ServerHost"), "pop.example.jp");
  EXPECT_EQ(StoredValue("POP3ServerPassword"), "sakura-2024");
  EXPECT_EQ(StoredValue("POP3ServerPasswordFlg"), "0");
  EXPECT_EQ(StoredValue("AlertMailAddress"), "edited@example.jp");
  EXPECT_EQ(form_->Text(1), "pop.example.jp");
}

TEST_F(SaveOverAnotherWritersChangeTest, NoQuestionWhenOnlyValuesSaveDoesNotWriteChanged) {
  Store("AttachFileID", "90");      // the counter of a pass of another copy
  Store("preHeaderName", "X_");     // read at start-up only
  Store("KeepPhotoMetadata", "1");  // not one of the window's
  testing::internal::CaptureStderr();
  QTest::mouseClick(form_->Command(1), Qt::LeftButton);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kQuestion), std::string::npos) << err;
  EXPECT_NE(err.find("[保存完了]"), std::string::npos) << err;
}

// The first steps the wrong way round: the program started on empty
// settings, the settings imported while its window stays open, then Save.
TEST_F(FilledHiveTest, SaveOfAWindowStartedOnEmptySettingsKeepsAnImportMadeSince) {
  hive::Hive::Default().DeleteKey(windowtest::kKey);
  auto form = std::make_unique<window::Form1>();
  form->Load();
  EXPECT_EQ(form->Text(1), "");
  windowtest::FillHive(prefix_.path());  // the import
  testing::internal::CaptureStderr();
  QTest::mouseClick(form->Command(1), Qt::LeftButton);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[設定の上書き] "), std::string::npos) << err;
  EXPECT_EQ(StoredValue("POP3ServerPassword"), "sakura-2024");
  EXPECT_EQ(StoredValue("POP3ServerHost"), "pop.example.jp");
  EXPECT_EQ(StoredValue("POP3AllowMailAddress"), "writer@example.jp,mobile@example.jp");
  EXPECT_EQ(form->Text(1), "pop.example.jp");
  EXPECT_EQ(form->Text(3), "sakura-2024");
  EXPECT_EQ(form->Text(12), "writer@example.jp,mobile@example.jp");
  form.reset();
}

TEST_F(WindowTest, TheExplanationChangesNothingHoweverOftenItIsShown) {
  auto snapshot = [this] {
    std::vector<std::string> s;
    for (const auto& row : settings::kSettings) s.push_back(StoredValue(std::string(row.name)));
    for (int n = 1; n <= settings::design::kTextBoxes; ++n) s.push_back(form_->Text(n));
    for (int n = 1; n <= settings::design::kCheckBoxes; ++n)
      s.push_back(form_->Checked(n) ? "1" : "0");
    for (int n = 1; n <= settings::design::kLabels; ++n) s.push_back(form_->LabelCaption(n));
    return s;
  };
  const auto before = snapshot();
  const std::string explanation = settings::PasswordExplanation(*form_);
  ASSERT_NE(explanation.find("Save"), std::string::npos);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) QTest::mouseClick(form_->Command(3), Qt::LeftButton);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot(), before);
  // Without a screen the box is one line on standard error.
  std::string flat = explanation;
  for (size_t at; (at = flat.find("\r\n")) != std::string::npos;) flat.replace(at, 2, " ");
  ASSERT_NE(flat, explanation) << "the explanation has its two line breaks";
  std::string once = std::string(program_invocation_short_name) + ": [仕組み] " + flat + "\n";
  EXPECT_EQ(shown, once + once + once);
}

TEST_F(WindowTest, WindowAsDesigned) {
  EXPECT_EQ(form_->windowTitle(), "Quillpost3 ");
  EXPECT_EQ(form_->size(), QSize(652, 502));
  EXPECT_EQ(form_->minimumSize(), form_->maximumSize());
  EXPECT_FALSE(form_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(form_->windowIcon().isNull());
  EXPECT_EQ(form_->windowIcon().pixmap(32, 32).size(), QSize(32, 32));
  EXPECT_EQ(form_->Timer1()->interval(), 60000);
  EXPECT_EQ(form_->TextBox(3)->echoMode(), QLineEdit::Password);

  const std::vector<int> right = {6, 7, 23, 24, 25, 26};
  const std::vector<int> imeOff = {1, 2, 3, 6, 7, 10, 11, 12, 13, 23, 24, 25, 26};
  auto in = [](const std::vector<int>& set, int n) {
    return std::find(set.begin(), set.end(), n) != set.end();
  };
  for (int n = 1; n <= settings::design::kTextBoxes; ++n) {
    SCOPED_TRACE("Text" + std::to_string(n));
    QLineEdit* box = Box(n);
    EXPECT_EQ(box->objectName().toStdString(), "Text" + std::to_string(n));
    EXPECT_EQ(bool(box->alignment() & Qt::AlignRight), in(right, n));
    // What the platform's input context asks before it composes text.
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QApplication::sendEvent(box, &query);
    EXPECT_EQ(query.value(Qt::ImEnabled).toBool(), !in(imeOff, n));
    EXPECT_EQ(box->height(), 18);
    // Every box but Text26 has a label, which carries the box's tooltip
    // (Label7 explains instead what an empty interval means).
    EXPECT_FALSE(box->toolTip().isEmpty());
  }
  // No length limit: a long list comes back whole.
  std::string addresses;
  while (addresses.size() < 100000)
    addresses += "writer" + std::to_string(addresses.size()) + "@example.jp,";
  form_->SetText(12, addresses);
  EXPECT_EQ(form_->Text(12), addresses);
  EXPECT_EQ(form_->Label(7)->toolTip(), "空文字にすると、チェックしない");
  EXPECT_EQ(form_->Label(10)->toolTip(), Box(9)->toolTip());
  EXPECT_EQ(form_->Label(24)->toolTip(), Box(21)->toolTip());
  EXPECT_EQ(form_->Command(3)->height(), 33);
  EXPECT_EQ(form_->Command(1)->height(), 17);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_FALSE(form_->Command(n)->autoDefault());
    EXPECT_FALSE(form_->Command(n)->isDefault());
  }
}

TEST_F(WindowTest, Timer1TicksIntoTheProgram) {
  // The filled hive polls every 5 minutes: start-up left the timer running
  // and shows the tick counter 0.
  ASSERT_TRUE(form_->TimerEnabled());
  EXPECT_EQ(form_->LabelCaption(8), "0");
  // Faster than a minute, and stopped at the first tick, long before the
  // fifth would start a pass.
  form_->Timer1()->setInterval(20);
  form_->Timer1()->start();
  EXPECT_TRUE(QTest::qWaitFor([this] { return form_->LabelCaption(8) != "0"; }, 5000));
  form_->Timer1()->stop();
  EXPECT_EQ(form_->LabelCaption(8), "1");
}

// What is drawn of a control: a box or a button whole; a label or a check box
// only where its text and indicator are.
QRect Drawn(QWidget* w) {
  if (auto* check = qobject_cast<QCheckBox*>(w)) {
    QStyleOptionButton option;
    option.initFrom(check);
    option.text = check->text();
    const QRect indicator =
        check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
    const QRect contents =
        check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
    const QRect text = check->fontMetrics().boundingRect(contents, Qt::AlignLeft | Qt::AlignVCenter,
                                                         check->text());
    return indicator.united(text).translated(check->pos());
  }
  if (auto* label = qobject_cast<QLabel*>(w)) {
    const QRect text = label->fontMetrics().boundingRect(
        label->rect(), Qt::AlignLeft | Qt::AlignVCenter, label->text());
    return text.translated(label->pos());
  }
  return w->geometry();
}

TEST_F(WindowTest, EveryTextFitsAndNothingOverlaps) {
  std::vector<QWidget*> controls;
  for (QWidget* w : form_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w->isVisible()) controls.push_back(w);
  ASSERT_EQ(controls.size(), 26u + 8u + 28u + 3u + 1u);  // Line1 too

  const QRect client = form_->rect();
  for (QWidget* w : controls) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(client.contains(w->geometry())) << w->geometry().x() << "," << w->geometry().y();
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
      EXPECT_GE(label->height(), label->fontMetrics().height());
    }
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
      EXPECT_TRUE(check->rect().contains(Drawn(check).translated(-check->pos())));
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      QStyleOptionButton option;
      option.initFrom(button);
      const QRect contents =
          button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
      // Command3's caption goes onto two lines, as the button draws it.
      const auto* wrapping = dynamic_cast<window::WrappingButton*>(button);
      ASSERT_NE(wrapping, nullptr);
      const QString shown = wrapping->ShownCaption(contents);
      const QRect text = button->fontMetrics().boundingRect(contents, Qt::AlignCenter, shown);
      EXPECT_EQ(QString(shown).remove('\n'), button->text());
      EXPECT_TRUE(contents.contains(text)) << text.width() << "x" << text.height();
    }
  }
  for (size_t i = 0; i < controls.size(); ++i) {
    for (size_t j = i + 1; j < controls.size(); ++j) {
      EXPECT_FALSE(Drawn(controls[i]).intersects(Drawn(controls[j])))
          << controls[i]->objectName().toStdString() << " and "
          << controls[j]->objectName().toStdString();
    }
  }
}

// Label16 shares its row with Check1: whatever the pass says, the label ends
// before Check1 and the tooltip holds the whole text.
TEST_F(WindowTest, Label16EndsBeforeCheck1AndItsTooltipHoldsTheWholeText) {
  // Before the first pass: when it comes (the filled hive polls every 5 minutes).
  EXPECT_TRUE(QRegularExpression("^次の確認: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d$")
                  .match(Q(form_->LabelCaption(16)))
                  .hasMatch())
      << form_->LabelCaption(16);
  EXPECT_EQ(form_->Label(16)->toolTip().toStdString(), form_->LabelCaption(16));
  // A pass's whole story goes into the tooltip in place of the caption, until
  // the next caption.
  form_->SetLabelCaption(16, "2 通を記録、1 通を拒否");
  const std::string story =
      "pass 2026/12/20 19:45:00: received 3, recorded 2\n新着メールはありません";
  form_->SetLabelToolTip(16, story);
  EXPECT_EQ(form_->Label(16)->toolTip().toStdString(), story);
  EXPECT_EQ(form_->LabelToolTip(16), story);
  EXPECT_EQ(form_->LabelCaption(16), "2 通を記録、1 通を拒否");

  const std::string cases[] = {
      "Label16",
      "新着メールはありません",
      "POP3 サーバーがログインを拒否しました (-ERR [AUTH] Authentication failed.)",
      "受信処理でエラーが起きました(次の回にやり直します):\r\n" + std::string(300, 'x'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    form_->SetLabelCaption(16, text);
    QLabel* label = form_->Label(16);
    EXPECT_EQ(form_->LabelCaption(16), text);
    EXPECT_EQ(label->toolTip().toStdString(), text);
    EXPECT_FALSE(Drawn(label).intersects(Drawn(form_->CheckBox(1))));
    EXPECT_LT(label->geometry().right(), form_->CheckBox(1)->x());
    // What shows is the text's beginning, on one line.
    QString shown = label->text();
    EXPECT_FALSE(shown.contains('\n'));
    if (shown.endsWith(QChar(0x2026))) shown.chop(1);
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(Q(text).startsWith(shown)) << shown.toStdString();
  }
  // A label without a neighbour keeps its whole caption.
  form_->SetLabelCaption(14, "2147483647");
  EXPECT_EQ(form_->Label(14)->text(), "2147483647");
}

// Start-up without the fixture: the window over a filled hive, Timer1 made
// fast before the Load event, so that a tick would come within milliseconds.
class WindowStartUpTest : public FilledHiveTest {
 protected:
  void SetUp() override {
    FilledHiveTest::SetUp();
    // A pass at every tick, against a port where nothing listens.
    Set("POP3Interval", "1");
    Set("POP3ServerHost", "127.0.0.1");
    Set("POP3ServerPort", "9");
  }
  void TearDown() override {
    msgbox::SetPresenter(previousPresenter_);
    FilledHiveTest::TearDown();
  }
  static void Set(const std::string& name, const std::string& value) {
    registry::RegWrite(std::string(windowtest::kKey) + name, automation::Variant(value), "REG_SZ");
  }

  msgbox::Presenter previousPresenter_;
};

TEST_F(WindowStartUpTest, NoTickIsHandledWhileAStartUpBoxWaitsForItsClick) {
  // The published folder is checked after the interval is set up and before
  // the allow-list is loaded: a pass now would run on half the settings.
  std::filesystem::remove_all(install_.publishFolder);
  window::Form1 form;
  form.Timer1()->setInterval(5);
  struct Seen {
    std::string title, text, label8, label16;
  } seen;
  // The box stays open for a while, its event loop running as a modal
  // box's does under a screen.
  previousPresenter_ = msgbox::SetPresenter([&](const std::string& title, const std::string& text) {
    QTest::qWait(300);
    seen = {title, text, form.LabelCaption(8), form.LabelCaption(16)};
  });
  EXPECT_THROW(form.Load(), settings::ProgramEnded);
  EXPECT_EQ(seen.title, "Error");
  EXPECT_NE(seen.text.find("なディレクトリはないよ"), std::string::npos) << seen.text;
  EXPECT_EQ(seen.label8, "0") << "a tick was counted during start-up";
  EXPECT_EQ(seen.label16, "Label16") << "a pass ran during start-up";
  EXPECT_FALSE(form.Timer1()->isActive());
}

TEST_F(WindowStartUpTest, Timer1RunsOnceStartUpHasFinished) {
  Set("POP3Interval", "5");  // ticks are counted; no pass within the test
  window::Form1 form;
  form.Timer1()->setInterval(5);
  QTest::qWait(50);
  EXPECT_EQ(form.LabelCaption(8), "Label8") << "a tick came before the Load event";
  form.Load();
  EXPECT_TRUE(form.TimerEnabled());
  EXPECT_EQ(form.LabelCaption(8), "0");
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.LabelCaption(8) == "2"; }, 5000));
  form.Timer1()->stop();
}

TEST_F(WindowStartUpTest, AnIntervalThatIsNotAPositiveNumberKeepsTimer1Off) {
  Set("POP3Interval", "0");
  window::Form1 form;
  form.Timer1()->setInterval(5);
  form.Load();
  EXPECT_FALSE(form.TimerEnabled());
  QTest::qWait(50);
  EXPECT_FALSE(form.Timer1()->isActive());
  EXPECT_EQ(form.LabelCaption(8), "0");
}

// SIGTERM and SIGINT reach the window through its stop pipe, as in the
// program; each case ends a forked copy of the window.
TEST_F(WindowStartUpTest, ASignalEndsAsFinDoesWithTheStatusOfWhereItCame) {
  struct Case {
    const char* what;
    int signal;
    bool missingFolder;  // start-up shows its failure box, and the signal comes meanwhile
    int status;
    std::string line;
    std::string storedCounter;
  };
  const Case cases[] = {
      {"SIGTERM while a start-up failure box waits", SIGTERM, true, 1,
       "Quillpost3: stop [0-9/]+ [0-9:]+: SIGTERM during start-up; start-up had not loaded the "
       "counter",
       "57"},
      {"SIGINT after start-up", SIGINT, false, 0,
       "Quillpost3: stop [0-9/]+ [0-9:]+: SIGINT between passes; counter 58 stored", "58"},
  };
  Set("POP3Interval", "5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Set("AttachFileID", "57");
    if (c.missingFolder) std::filesystem::remove_all(install_.publishFolder);
    EXPECT_EXIT(
        {
          window::SetEndProgramHook({});
          window::Form1 form;
          window::StopSignals stop([&form] { form.StopRequested(); });
          msgbox::SetPresenter([&](const std::string&, const std::string&) {
            ::raise(c.signal);
            QTest::qWait(200);  // the box's own loop, in which the signal is read
          });
          form.Load();
          form.SetLabelCaption(14, "58");
          ::raise(c.signal);
          QTest::qWait(200);
          std::exit(3);
        },
        ::testing::ExitedWithCode(c.status), c.line);
    EXPECT_EQ(StoredValue("AttachFileID"), c.storedCounter);
    std::filesystem::create_directories(install_.publishFolder);
  }
}

// The ways out, each run in a forked copy of the test that really ends.
using WindowEndTest = WindowTest;

TEST_F(WindowEndTest, FolderDroppedOntoAFileBoxEndsTheProgramWithTheCounterStored) {
  const auto folder = prefix_ / "a-folder";
  std::filesystem::create_directories(folder);
  form_->SetLabelCaption(14, "58");
  EXPECT_EXIT(
      {
        window::SetEndProgramHook({});
        auto data = Paths({folder});
        Drop(form_.get(), Box(8), *data);
        std::fprintf(stderr, "the program went on\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "\\[Error\\] 「" + folder.string() + "」なファイルはないよ");
  EXPECT_EQ(StoredValue("AttachFileID"), "58");
  EXPECT_EQ(StoredValue("SaveXMLFile"), install_.diaryFile.string());
}

TEST_F(WindowEndTest, FileDroppedOntoAFolderBoxEndsTheProgram) {
  EXPECT_EXIT(
      {
        window::SetEndProgramHook({});
        auto data = Paths({install_.diaryFile});
        Drop(form_.get(), Box(9), *data);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "\\[Error\\] 「" + install_.diaryFile.string() + "/?」なディレクトリはないよ");
  EXPECT_EQ(StoredValue("AttachFileDir"), install_.publishFolder.string() + "/");
}

TEST_F(WindowEndTest, FinStoresOnlyTheCounter) {
  TypeOver(Box(1), "other.example.jp");
  form_->CheckBox(1)->setChecked(true);
  form_->SetLabelCaption(14, "60");
  EXPECT_EXIT(
      {
        window::SetEndProgramHook({});
        QTest::mouseClick(form_->Command(2), Qt::LeftButton);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "Quillpost3: stop [0-9/]+ [0-9:]+: Fin; counter 60 stored\n");
  EXPECT_EQ(StoredValue("AttachFileID"), "60");
  EXPECT_EQ(StoredValue("POP3ServerHost"), "pop.example.jp");
  EXPECT_EQ(StoredValue("AllowHTMLMail"), "0");
}

TEST_F(WindowEndTest, ClosingTheWindowStoresTheCounterAndEnds) {
  TypeOver(Box(2), "someone");
  form_->SetLabelCaption(14, "61");
  EXPECT_EXIT(
      {
        window::SetEndProgramHook({});
        form_->close();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "Quillpost3: stop [0-9/]+ [0-9:]+: the window was closed; counter 61 stored\n");
  EXPECT_EQ(StoredValue("AttachFileID"), "61");
  EXPECT_EQ(StoredValue("POP3ServerUserName"), "diary");
}

TEST_F(WindowEndTest, ARefusedWriteEndsTheProgramWithAReport) {
  EXPECT_EXIT(
      {
        window::SetEndProgramHook({});
        // A hive that cannot be opened for writing, as without the rights.
        // Its key reads as empty, which Save asks about first: written over.
        setenv("QUILLPOST_PREFIX", "/proc/quillpost3-refused", 1);
        msgbox::SetNextAnswer(msgbox::Answer::Yes);
        QTest::mouseClick(form_->Command(1), Qt::LeftButton);
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "\\[Error\\] エラーが起きたため終了します .*refused");
}

// Qt's own messages reach standard error as the program's lines: one line
// each, prefixed, whatever line breaks the message holds.
TEST(QtMessages, EachBecomesOnePrefixedLine) {
  struct Case {
    QtMsgType type;
    QString message;
    std::string line;
  };
  const Case cases[] = {
      {QtWarningMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-x'",
       "Quillpost3: qt: warning: QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to "
       "'/tmp/runtime-x'"},
      {QtCriticalMsg, "first\nsecond\r\nthird\rfourth\n",
       "Quillpost3: qt: critical: first second third fourth"},
      {QtInfoMsg, "\n", "Quillpost3: qt: info: "},
      {QtDebugMsg, "フォント 見つからず", "Quillpost3: qt: debug: フォント 見つからず"},
  };
  App();
  ::testing::internal::CaptureStderr();
  const QtMessageHandler previous = window::SendQtMessagesToStandardError();
  for (const auto& c : cases) {
    EXPECT_EQ(window::QtMessageLine(c.type, c.message), c.line);
    const QByteArray text = c.message.toUtf8();
    switch (c.type) {
      case QtWarningMsg:
        qWarning("%s", text.constData());
        break;
      case QtCriticalMsg:
        qCritical("%s", text.constData());
        break;
      case QtInfoMsg:
        qInfo("%s", text.constData());
        break;
      default:
        qDebug("%s", text.constData());
        break;
    }
  }
  qInstallMessageHandler(previous);
  std::string expected;
  for (const auto& c : cases) expected += c.line + "\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

}  // namespace
