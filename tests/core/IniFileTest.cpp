/*
 * Checks that parsing skips a leading byte-order mark, comment lines and lines without '=', trims
 * spaces and CR from values, and matches sections and keys regardless of case, and that a missing
 * file reads as empty.
 */
#include <gtest/gtest.h>

#include "IniFile.h"

using namespace itarnvale;

TEST(IniFile, SectionsAndKeysIgnoreCase) {
  auto ini = IniFile::Parse(
      "\xEF\xBB\xBF; comment\n[Connection]\r\nDataBaseType = 1\r\nServerName=.\n"
      "[other]\nDataBaseType=9\n#x=1\nbroken line\n");
  EXPECT_EQ(ini.Get("connection", "databasetype").value(), "1");
  EXPECT_EQ(ini.Get("CONNECTION", "ServerName").value(), ".");
  EXPECT_EQ(ini.GetInt("Other", "DataBaseType", 0), 9);
  EXPECT_FALSE(ini.Get("Connection", "Password").has_value());
  EXPECT_EQ(ini.Get("Connection", "Password", "dflt"), "dflt");
  // "." is not a number, so GetInt falls back to the default 42.
  EXPECT_EQ(ini.GetInt("Connection", "ServerName", 42), 42);
  // "#x=1" counts as a comment, so no key x is stored.
  EXPECT_FALSE(ini.Get("Other", "x").has_value());
}

TEST(IniFile, MissingFileReadsEmpty) {
  auto ini = IniFile::Load("/nonexistent/dir/System.ini");
  EXPECT_FALSE(ini.exists());
  EXPECT_EQ(ini.Get("Connection", "DataBaseType", "0"), "0");
}
