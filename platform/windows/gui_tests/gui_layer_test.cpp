// The Windows GUI layer under Wine, through its seams: message boxes answered at the seam, the
// shortcut registered without repeat and reported on WM_HOTKEY, the tray's icon, menu and clicks,
// and the quit requests. Messages are posted to the layer's windows as a test driver would.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../gui/icon_image.hpp"
#include "tessaline/platform/dialogs.hpp"
#include "tessaline/platform/global_shortcut.hpp"
#include "tessaline/platform/quit_signals.hpp"
#include "tessaline/platform/tray.hpp"

namespace tessaline::platform {
namespace {

using nlohmann::json;

// Passing null removes the variable, which is how TearDown turns each seam off; the call's result
// is ignored.
void set_variable(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }

// Serves this thread's windows until `done` or a generous limit (a busy machine is slow, never
// wrong); false at the limit.
bool pump_until(const std::function<bool()>& done) {
  // The limit is checked only between batches of dispatched messages, so a single handler that
  // blocks can hold the loop past it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Checking again after dispatching skips a 20 ms wait when the last message met the condition.
    if (done()) break;
    if (std::chrono::steady_clock::now() > limit) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// Every test writes its own seam log and leaves the seams off after it.
class Seams : public testing::Test {
 protected:
  // The log's name joins the process id and the test's name, so separate processes and separate
  // cases never share a file. Any stale file is removed first, so events() reads only this test's
  // lines.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name contains '/', which would act as a directory separator inside
    // the file name.
    std::ranges::replace(test, '/', '-');  // a table case's name
    log_ = std::filesystem::path(temp) /
           ("tessaline-gui-seam-" + std::to_string(::GetCurrentProcessId()) + "-" + test + ".log");
    std::filesystem::remove(log_);
    set_variable(L"TESSALINE_GUI_SEAM_LOG", log_.c_str());
  }
  // Every seam variable is cleared, including ones this test never set, so the next test in the
  // same process starts with none. The error_code overload keeps a missing log from throwing.
  void TearDown() override {
    set_variable(L"TESSALINE_GUI_SEAM_LOG", nullptr);
    set_variable(L"TESSALINE_GUI_SEAM_ANSWER", nullptr);
    set_variable(L"TESSALINE_GUI_SEAM_FAIL_TRAY", nullptr);
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }
  // Reads the log as one JSON object per line and keeps, in file order, those whose "event" field
  // equals kind. A missing log gives an empty vector; a malformed line throws from json::parse.
  std::vector<json> events(const std::string& kind) const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      json event = json::parse(line);
      if (event["event"] == kind) out.push_back(std::move(event));
    }
    return out;
  }
  // The whole log as text, used only to explain a failed expectation.
  std::string log_text() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path log_;
};

// One row of the message-box table. The instantiation's lambda uses name as the case's suffix, and
// PrintTo prints only that name in failure output.
struct BoxCase {
  const char* name;
  MessageBoxButtons buttons;
  bool second_default;
  const wchar_t* answer;  // null: unset
  MessageBoxResult expected;
};
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class MessageBoxes : public Seams, public testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxes, AnswerAtTheSeamWithoutShowing) {
  const BoxCase& c = GetParam();
  // A null answer removes the variable, so the box falls back to its default button.
  set_variable(L"TESSALINE_GUI_SEAM_ANSWER", c.answer);
  const MessageBoxResult result =
      show_message_box("Tessaline", "Line one\nLine two \xc3\xa9", {c.buttons, MessageBoxIcon::question, c.second_default});
  EXPECT_EQ(result, c.expected);
  const auto boxes = events("message-box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], "Tessaline");
  EXPECT_EQ(boxes[0]["text"], "Line one\nLine two \xc3\xa9");
  // The log names the two button sets "ok" and "yes_no".
  EXPECT_EQ(boxes[0]["buttons"], c.buttons == MessageBoxButtons::ok ? "ok" : "yes_no");
  EXPECT_EQ(boxes[0]["icon"], "question");
}

// Example row: UnknownAnswerTakesTheDefault sets yes_no buttons, second_default true and answer
// "maybe", and expects no, the second button. OkBoxIgnoresNo shows that an ok box answers ok
// whatever the answer says.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxes,
    testing::Values(BoxCase{"OkBox", MessageBoxButtons::ok, false, nullptr, MessageBoxResult::ok},
                    BoxCase{"OkBoxIgnoresNo", MessageBoxButtons::ok, false, L"no", MessageBoxResult::ok},
                    BoxCase{"YesIsTheDefault", MessageBoxButtons::yes_no, false, nullptr, MessageBoxResult::yes},
                    BoxCase{"NoIsTheDefault", MessageBoxButtons::yes_no, true, nullptr, MessageBoxResult::no},
                    BoxCase{"AnsweredYes", MessageBoxButtons::yes_no, true, L"yes", MessageBoxResult::yes},
                    BoxCase{"AnsweredNo", MessageBoxButtons::yes_no, false, L"no", MessageBoxResult::no},
                    BoxCase{"UnknownAnswerTakesTheDefault", MessageBoxButtons::yes_no, true, L"maybe",
                            MessageBoxResult::no}),
    [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// The fatal report is expected to go through the same message-box seam, with an error icon and an
// ok button only.
TEST_F(Seams, AFatalFailureIsShownInAnErrorBoxWithTheSameText) {
  report_fatal_failure("Tessaline", "error while running the application: no loader");
  const auto boxes = events("message-box");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "error while running the application: no loader");
  EXPECT_EQ(boxes[0]["icon"], "error");
  EXPECT_EQ(boxes[0]["buttons"], "ok");
}

// Alt and Win are left at their defaults, and the mask check below expects them unset.
constexpr Shortcut kCtrlShiftB{.control = true, .shift = true, .key = 'B'};

TEST_F(Seams, TheShortcutIsRegisteredWithoutRepeatAndReportedAsOnePress) {
  std::vector<ShortcutState> states;
  auto shortcuts = GlobalShortcuts::create([&](const Shortcut& shortcut, ShortcutState state) {
    EXPECT_EQ(shortcut, kCtrlShiftB);
    states.push_back(state);
  });
  ASSERT_TRUE(shortcuts) << shortcuts.error().message;
  ASSERT_TRUE((*shortcuts)->register_shortcut(kCtrlShiftB));
  const auto registered = events("hotkey-register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["combination"], "Ctrl+Shift+B");
  EXPECT_EQ(registered[0]["norepeat"], true);
  // The mask keeps only the five modifier bits, so any other bits in the logged value do not
  // matter. The expected value demands MOD_NOREPEAT, besides Control and Shift.
  EXPECT_EQ(registered[0]["modifiers"].get<unsigned>() & (MOD_CONTROL | MOD_SHIFT | MOD_ALT | MOD_WIN | MOD_NOREPEAT),
            static_cast<unsigned>(MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT));

  // The window is looked up by class name. pump_until serves only this thread's queue, so this
  // works because the layer's window belongs to this thread.
  HWND window = ::FindWindowW(L"TessalineShortcutWindow", nullptr);
  ASSERT_NE(window, nullptr);
  // The registered id is the wParam that WM_HOTKEY carries; posting it imitates the key being
  // pressed.
  const auto id = registered[0]["id"].get<WPARAM>();
  ::PostMessageW(window, WM_HOTKEY, id, MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'B'));
  ::PostMessageW(window, WM_HOTKEY, 99, 0);  // no such registration
  ::PostMessageW(window, WM_CLOSE, 0, 0);    // "end task" is the quit window's to answer
  ::PostMessageW(window, WM_HOTKEY, id, MAKELPARAM(MOD_CONTROL | MOD_SHIFT, 'B'));
  // Of the four posted messages, id 99 and WM_CLOSE must produce no state, so exactly two Pressed
  // states arrive. The second press comes after WM_CLOSE, which shows that the window survived it.
  ASSERT_TRUE(pump_until([&] { return states.size() >= 2; }));
  EXPECT_EQ(states, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Pressed}));
  EXPECT_TRUE(::IsWindow(window));

  // Held by another registration (here this process's own): refused, and said so.
  auto other = GlobalShortcuts::create([](const Shortcut&, ShortcutState) {});
  // A second GlobalShortcuts instance registers the same combination, so its registration runs
  // into the first one's.
  ASSERT_TRUE(other);
  auto again = (*other)->register_shortcut(kCtrlShiftB);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the key combination is held by another program");
  // The failed attempt is still logged, as the last hotkey-register event, with registered set to
  // false.
  EXPECT_EQ(events("hotkey-register").back()["registered"], false);
}

// The callbacks append to the caller's vectors by reference, so those vectors must outlive the
// tray. The 2 by 2 image has 16 bytes, four per pixel.
TrayIconOptions tray_options(std::vector<std::string>& chosen, std::vector<TrayIconEvent>& clicks,
                             std::vector<bool>& embedded) {
  return TrayIconOptions{
      .id = "tessaline",
      .tooltip = "Tessaline",
      .menu = {TrayMenuItem{"show", "Show"}, TrayMenuSeparator{}, TrayMenuItem{"quit", "Quit Tessaline"}},
      .image = RgbaImage{2, 2, std::vector<std::uint8_t>(16, 200)},
      .on_menu = [&chosen](const std::string& id) { chosen.push_back(id); },
      .on_icon = [&clicks](const TrayIconEvent& event) { clicks.push_back(event); },
      .on_embedded = [&embedded](bool shown) { embedded.push_back(shown); },
  };
}

// Returns false for any event that is not a TrayClick, a double click included.
bool is_click(const TrayIconEvent& event, MouseButton button, ButtonState state) {
  const auto* click = std::get_if<TrayClick>(&event);
  return click && click->button == button && click->state == state;
}

TEST_F(Seams, TheTrayShowsItsMenuOnARightClickOnlyAndReportsChoicesAndClicks) {
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  std::vector<bool> embedded;
  auto tray = TrayIcon::create(tray_options(chosen, clicks, embedded));
  ASSERT_TRUE(tray) << tray.error().message;
  ASSERT_TRUE((*tray)->embedded());
  const auto added = events("tray-added");
  ASSERT_EQ(added.size(), 1u);
  // Going by the expected menu, commands are numbered from 100 by item position: show is 100, the
  // separator takes 101 but has no command field, and quit is 102.
  EXPECT_EQ(added[0]["menu"], json::parse(R"([{"id":"show","text":"Show","command":100},{"separator":true},
                                                {"id":"quit","text":"Quit Tessaline","command":102}])"));

  HWND window = ::FindWindowW(L"TessalineTrayWindow", nullptr);
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_APP + 1, 1, WM_LBUTTONUP);
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 1; }));
  EXPECT_TRUE(is_click(clicks[0], MouseButton::Left, ButtonState::Released));
  // The log is read right after the click is handled, so a menu that opened on the left release
  // would already show up here.
  EXPECT_TRUE(events("tray-menu").empty()) << "a left click opens no menu";

  ::PostMessageW(window, WM_APP + 1, 1, WM_RBUTTONUP);
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 2; }));
  EXPECT_TRUE(is_click(clicks[1], MouseButton::Right, ButtonState::Released));
  // Only the right release opens the menu: exactly one tray-menu event so far.
  EXPECT_EQ(events("tray-menu").size(), 1u);

  ::PostMessageW(window, WM_COMMAND, 101, 0);  // the separator
  ::PostMessageW(window, WM_COMMAND, 102, 0);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ::PostMessageW(window, WM_APP + 1, 1, WM_LBUTTONDBLCLK);
  // Posted messages are dispatched in order, so once the double click arrives, the earlier
  // WM_COMMANDs and WM_CLOSE have all been handled. Command 101 is expected to choose nothing, and
  // 102 to report "quit".
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 3; }));
  EXPECT_TRUE(std::holds_alternative<TrayDoubleClick>(clicks[2]));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  EXPECT_TRUE(::IsWindow(window));
  EXPECT_TRUE(embedded.empty()) << "embedded from the start: no change to report; " << log_text();

  // Resetting the result destroys the tray, which must log exactly one tray-removed event.
  tray->reset();
  EXPECT_EQ(events("tray-removed").size(), 1u);
}

TEST_F(Seams, ATrayIconThatCannotBeAddedIsAddedWhenTheTaskbarComesBack) {
  // With this seam set, adding the icon fails inside create, yet create must still succeed.
  set_variable(L"TESSALINE_GUI_SEAM_FAIL_TRAY", L"1");
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> clicks;
  std::vector<bool> embedded;
  auto tray = TrayIcon::create(tray_options(chosen, clicks, embedded));
  ASSERT_TRUE(tray) << "the program goes on without its icon";
  EXPECT_FALSE((*tray)->embedded());
  EXPECT_EQ(events("tray-add-failed").size(), 1u);
  EXPECT_TRUE(events("tray-added").empty());

  // The seam is cleared before the broadcast so that the second attempt to add the icon can
  // succeed.
  set_variable(L"TESSALINE_GUI_SEAM_FAIL_TRAY", nullptr);
  HWND window = ::FindWindowW(L"TessalineTrayWindow", nullptr);
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(pump_until([&] { return !embedded.empty(); }));
  EXPECT_EQ(embedded, std::vector<bool>{true});
  EXPECT_TRUE((*tray)->embedded());
  const auto added = events("tray-added");
  ASSERT_EQ(added.size(), 1u);
  // The retried add records its cause, which tells it apart from the add at creation.
  EXPECT_EQ(added[0]["reason"], "taskbar-created");
}

TEST_F(Seams, TheEndOfTheSessionAndACloseFromOutsideAreQuitRequests) {
  int requests = 0;
  // The callback counts requests; after each post the test waits for the count to grow by one.
  on_quit_request([&] { ++requests; });
  HWND window = ::FindWindowW(L"TessalineQuitWindow", nullptr);
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(pump_until([&] { return requests == 1; }));
  EXPECT_TRUE(::IsWindow(window)) << "it stays to hear the next one";
  ::PostMessageW(window, WM_ENDSESSION, FALSE, 0);  // the end was called off: no request
  ::PostMessageW(window, WM_QUERYENDSESSION, 0, 0);
  ASSERT_TRUE(pump_until([&] { return requests == 2; }));
  ::PostMessageW(window, WM_ENDSESSION, TRUE, 0);
  ASSERT_TRUE(pump_until([&] { return requests == 3; }));
  std::vector<std::string> messages;
  // The log names each message that raised a request, in order; the cancelled WM_ENDSESSION must
  // be absent.
  for (const auto& event : events("quit-request")) messages.push_back(event["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"WM_CLOSE", "WM_QUERYENDSESSION", "WM_ENDSESSION"}));
}

// The pixels of an icon's colour image, top row first, as BGRA.
std::vector<std::uint8_t> icon_pixels(HICON icon, int size) {
  // GetIconInfo creates copies of the icon's bitmaps, which the caller must delete; both are
  // deleted below.
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return {};
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = size;
  // A negative height asks for top-down rows, so row 0 of the buffer is the top of the image.
  format.bmiHeader.biHeight = -size;
  format.bmiHeader.biPlanes = 1;
  // 32-bit BI_RGB rows are laid out B, G, R, A with no padding, so the buffer is size times size
  // times 4 bytes.
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  HDC screen = ::GetDC(nullptr);
  const int rows = ::GetDIBits(screen, info.hbmColor, 0, size, pixels.data(), &format, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  // Fewer rows than asked for, or a GetDIBits failure (0), gives an empty vector, which the
  // caller's size assertion catches.
  if (rows != size) return {};
  return pixels;
}

TEST(Icons, PixelsKeepTheirColourAndAlphaAtTheAskedSize) {
  // Red, green / blue half see-through, white fully see-through: one per quarter once scaled.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 255, 255, 255, 0};
  constexpr int kSize = 16;
  HICON icon = win::icon_from_rgba(rgba.data(), rgba.size(), 2, 2, kSize);
  ASSERT_NE(icon, nullptr);
  const auto pixels = icon_pixels(icon, kSize);
  ::DestroyIcon(icon);
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(kSize * kSize * 4));
  // For example, at(15, 7) reads index (7*16+15)*4 = 508, the right end of the last row in the top
  // half, and swaps B and R to give RGBA.
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 4;
    return std::vector<int>{pixels[i + 2], pixels[i + 1], pixels[i], pixels[i + 3]};  // as RGBA
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(kSize - 1, kSize / 2 - 1), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(0, kSize - 1), (std::vector<int>{0, 0, 255, 128}));
  // Only alpha is checked here: the colour of a fully transparent pixel is not compared.
  EXPECT_EQ(at(kSize - 1, kSize - 1)[3], 0);
}

TEST(Icons, PixelsThatDoNotFitTheSizeGiveNoIcon) {
  // 15 bytes for a 2 by 2 image that needs 16. The calls below also cover a zero width and null
  // data.
  const std::vector<std::uint8_t> rgba(2 * 2 * 4 - 1, 255);
  EXPECT_EQ(win::icon_from_rgba(rgba.data(), rgba.size(), 2, 2, 16), nullptr);
  EXPECT_EQ(win::icon_from_rgba(rgba.data(), rgba.size(), 0, 2, 16), nullptr);
  EXPECT_EQ(win::icon_from_rgba(nullptr, 0, 2, 2, 16), nullptr);
}

}  // namespace
}  // namespace tessaline::platform
