// Full lower-casing and character classes.
#include "qm/unicode/case.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace qm::unicode;

TEST(Case, FullLowerCasing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"HeLLo @Agent", "hello @agent"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                                // ÉTÉ
      {"\xC4\xB0", "i\xCC\x87"},                                                  // İ grows to two characters
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: sigma not final
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, outside the BMP
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                        // ill-formed byte read as U+FFFD
      {std::string(1000, 'A') + "\xC4\xB0", std::string(1000, 'a') + "i\xCC\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Case, CharacterClasses) {
  struct Case {
    char32_t cp;
    bool alphabetic, numeric;
  } cases[] = {
      {U'a', true, false}, {U'Z', true, false}, {U'7', false, true}, {U'_', false, false},
      {0x00E9, true, false},  // é
      {0x0663, false, true},  // Arabic-Indic three (Nd)
      {0x2167, true, true},   // Roman numeral eight (Nl, also Alphabetic)
      {0x00BD, false, true},  // one half (No)
      {0x4E2D, true, false},  // CJK ideograph
      {0x0345, true, false},  // combining ypogegrammeni: Alphabetic though a mark
      {0x0301, false, false}, {U'@', false, false}, {U' ', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(is_numeric(c.cp), c.numeric) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphabetic || c.numeric) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}
