// Letters beyond ASCII as standard viewers send them, by the legacy keysyms
// of their X keyboards: translated through libxkbcommon, typed into Xvfb by
// the injector and the XTest emitter, and read back as text by a client.
#include <gtest/gtest.h>  // before Xlib, whose macros it would trip over

#include "Pellimor/models/host/MacInputInjector.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"
#include "X11TextRecorder.hpp"
#include "XvfbServer.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <boost/uuid/random_generator.hpp>

#include <chrono>

namespace pellimor {
namespace {

using namespace std::chrono_literals;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)), out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

/// The legacy keysyms of the Cyrillic and Greek alphabets: more letters than
/// any layout leaves keys free for.
std::vector<uint32_t> cyrillicAndGreekLetters() {
  std::vector<uint32_t> letters;
  for (uint32_t k = 0x6C0; k <= 0x6DF; ++k) letters.push_back(k);
  for (uint32_t k = 0x7E1; k <= 0x7F9; ++k) letters.push_back(k);
  return letters;
}

std::u32string utf32(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (text[i + k] & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

TEST(XkbKeysymCharacter, LegacyLettersAndKeypadSignsAreCharactersWhileKeysAndControlsAreNot) {
  struct Case {
    uint32_t keysym;
    std::optional<char32_t> character;
  };
  const Case cases[] = {
      {0xDF, U'ß'},    {0xE9, U'é'},    {0xC9, U'É'},      {0xA0, U'\u00A0'}, {0x1B3, U'ł'},  {0x1A3, U'Ł'},
      {0x1BC, U'ź'},   {0x20AC, U'€'},  {0x13BD, U'œ'},    {0xAA9, U'—'},     {0x6D6, U'ж'},  {0x7E1, U'α'},
      {0xFFB5, U'5'},  {0xFFAB, U'+'},
      // Keys, not text: Return on the keypad, Linefeed, a dead key, modifiers.
      {0xFF8D, std::nullopt}, {0xFF0A, std::nullopt}, {0xFE51, std::nullopt}, {0xFFE1, std::nullopt},
      {0xFE03, std::nullopt}, {0x0, std::nullopt},    {0xFFFFFF, std::nullopt}, {0x12345678, std::nullopt},
      // A Unicode keysym of a control character or a surrogate is not text either.
      {0x0100001B, std::nullopt}, {0x01000085, std::nullopt}, {0x0100D800, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(xkbKeysymCharacter(c.keysym), c.character) << std::hex << "keysym 0x" << c.keysym;
  }
}

class XkbKeysymTypingTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 240;

  void SetUp() override {
    server = std::make_unique<testing::XvfbServer>(kWidth, kHeight);
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    recorder = std::make_unique<testing::X11TextRecorder>(server->display(), kWidth, kHeight);
    emitter = std::make_unique<X11InputEmitter>(server->display());
    injector = std::make_unique<MacInputInjector>(MacInputInjector::Callbacks{
        [this] { return emitter->permissionCheck(); }, [this](const SyntheticInputEvent& e) { emitter->emit(e); },
        [] { return 0.0; }, [] { return 0.5; }});
    injector->keysymCharacter = xkbKeysymCharacter;
  }

  void type(uint32_t keysym) {
    injector->handleKeyEvent(viewer, true, keysym);
    injector->handleKeyEvent(viewer, false, keysym);
  }

  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::X11TextRecorder> recorder;
  std::unique_ptr<X11InputEmitter> emitter;
  std::unique_ptr<MacInputInjector> injector;
  boost::uuids::uuid viewer = boost::uuids::random_generator()();
};

TEST_F(XkbKeysymTypingTest, ASentenceInLegacyKeysymsArrivesAsItsTextEvenWhenReadLate) {
  const std::vector<uint32_t> keysyms{'S',    't',   'r',   'a',   0xDF,  'e',   ',',   ' ',  'c',  'a',  'f',
                                      0xE9,   ' ',   0x1B3, 0xF3,  'd',   0x1BC, ' ',   0xC9, 'l',  'a',  'n',
                                      ' ',    0x1A3, 0xF3,  'd',   0x1BC, ' ',   '5',   ' ',  0x20AC, ' ', 0x13BD,
                                      0xAA9,  0x6D6, 0x7E1, 0xFFB5, 0xFFAB, 0xDF, 0xE9,  0x1B3, 0x20AC};
  const std::string expected = "Straße, café łódź Élan Łódź 5 € œ—жα5+ßéł€";
  // All typed before the application reads any of it.
  for (uint32_t keysym : keysyms) {
    // A viewer holds Shift around a capital, as standard viewers do.
    const bool capital = (keysym >= 'A' && keysym <= 'Z') || keysym == 0xC9 || keysym == 0x1A3;
    if (capital) injector->handleKeyEvent(viewer, true, XK_Shift_L);
    type(keysym);
    if (capital) injector->handleKeyEvent(viewer, false, XK_Shift_L);
  }
  EXPECT_TRUE(recorder->waitFor([&](const std::string& text) { return text.size() >= expected.size(); }, 10s));
  EXPECT_EQ(recorder->text, expected);
}

// The Cyrillic and Greek alphabets: more letters than the layout has spare
// keys, so keys are remapped on the way; an application that keeps up reads
// every letter right.
TEST_F(XkbKeysymTypingTest, MoreLettersThanSpareKeysArriveRightForAnApplicationThatKeepsUp) {
  const std::vector<uint32_t> letters = cyrillicAndGreekLetters();
  std::string expected;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    type(letters[i]);
    expected += utf8(*xkbKeysymCharacter(letters[i]));
    if (i % 8 == 7 || i + 1 == letters.size()) {
      EXPECT_TRUE(recorder->waitFor([&](const std::string& text) { return text.size() >= expected.size(); }, 10s));
    }
  }
  EXPECT_EQ(recorder->text, expected);
}

// A letter typed again and again keeps its key while new letters take the
// others: its presses read late are still that letter.
TEST_F(XkbKeysymTypingTest, ALetterInConstantUseKeepsItsKeyWhileNewLettersComeAndGo) {
  const std::vector<uint32_t> letters = cyrillicAndGreekLetters();
  for (uint32_t letter : letters) {
    type(0xE9);
    type(letter);
  }
  EXPECT_TRUE(recorder->waitFor(
      [&](const std::string&) { return recorder->pressedKeysyms.size() >= 2 * letters.size(); }, 10s));
  const std::u32string text = utf32(recorder->text);
  ASSERT_EQ(text.size(), 2 * letters.size());
  for (std::size_t i = 0; i < text.size(); i += 2) EXPECT_EQ(text[i], U'é') << "press " << i;
}

}  // namespace
}  // namespace pellimor
