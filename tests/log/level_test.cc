/*
 * Pins two mappings: from a level's name to its Level, and from a Level to the four-letter label.
 * A name that does not match exactly gives info instead of an error.
 */
#include <gtest/gtest.h>

#include "log/log.h"

namespace vorpel::log {
namespace {

struct NameCase {
  const char* name;
  Level level;
};

TEST(LevelFromName, ExactLowerCaseNamesOnly) {
  const NameCase cases[] = {
      {"finest", Level::kFinest},
      {"fine", Level::kFine},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
      {"info", Level::kInfo},
      {"warning", Level::kWarning},
      {"error", Level::kError},
      {"critical", Level::kCritical},
      // Capitals, short forms, blanks and empty text all give info.
      {"Debug", Level::kInfo},
      {"WARN", Level::kInfo},
      {"warn", Level::kInfo},
      {"err", Level::kInfo},
      {" error", Level::kInfo},
      {"error ", Level::kInfo},
      {"", Level::kInfo},
      {"7", Level::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFromName(c.name), c.level) << "name '" << c.name << "'";
  }
}

TEST(LevelLabel, FourLetterLabels) {
  const char* labels[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  // The index is cast to Level, so the labels must stand in the enum's numeric order, from finest
  // at 0 to critical at 7.
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(LevelLabel(static_cast<Level>(i)), labels[i]) << "level " << i;
  }
}

}  // namespace
}  // namespace vorpel::log
