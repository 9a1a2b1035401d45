/*
 * Pins down how INI files are read, how text becomes a whole number, how paths are derived from
 * the executable's path, and how the database settings are laid over values already present. Most
 * tests write a small file into the fixture's folder, build a reader on it and compare single
 * lookups. The number rules are tested on their own first and then through ReadInteger, which
 * relies on them. The executable's path is process-wide state, and the database tests depend on it
 * because they pass a bare file name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ExeFolder.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

namespace fs = std::filesystem;

namespace {

// The settings file is written beside a fake executable.
class TIniFolder : public kwtest::TExeFolderTest {
protected:
  // Replaces a file of the same name and closes it before returning, so a reader made from the
  // returned path sees the full text. Binary mode keeps CR LF and byte-order marks as given.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

struct TReadCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::string expected;  // the fallback is "<none>"
};

class TIniReadString : public TIniFolder, public ::testing::WithParamInterface<TReadCase> {};

// The fallback is a text that no case has as a value, which lets a missing key be told from a key
// with an empty value.
TEST_P(TIniReadString, Reads) {
  const auto& c = GetParam();
  const TIniFile ini(Write("s.ini", c.text));
  EXPECT_EQ(ini.ReadString(c.section, c.key, "<none>"), c.expected) << c.what;
}

// Longer than the 2047 bytes the reader keeps of a value.
const std::string kLong(3000, 'v');

// Blanks are trimmed before a matching pair of quotes is dropped, so blanks inside the quotes
// survive. The cut of long values counts bytes but does not split a character: 2046 letters and
// the two bytes of one more character make 2048, and since only half of that character would fit,
// the result is the 2046 letters. The rest of an overlong line is discarded, not read as a new
// line.
INSTANTIATE_TEST_SUITE_P(
    Rules, TIniReadString,
    ::testing::Values(
        TReadCase{"plain", "[Settings]\nkey=value\n", "Settings", "key", "value"},
        TReadCase{"missing key", "[Settings]\nother=1\n", "Settings", "key", "<none>"},
        TReadCase{"missing section", "[Other]\nkey=1\n", "Settings", "key", "<none>"},
        TReadCase{"key before any section", "key=1\n[Settings]\n", "Settings", "key", "<none>"},
        TReadCase{"empty value is not the fallback", "[S]\nkey=\n", "S", "key", ""},
        TReadCase{"names ignore case", "[settings]\nMEMOLOGLEVEL=7\n", "Settings", "memoLogLevel", "7"},
        TReadCase{"value keeps its case", "[S]\nk=MiXeD\n", "s", "K", "MiXeD"},
        TReadCase{"first occurrence wins", "[S]\nk=first\nK=second\n", "S", "k", "first"},
        TReadCase{"first wins across repeated sections", "[S]\nk=1\n[T]\nk=2\n[s]\nk=3\n", "S", "k", "1"},
        TReadCase{"blanks trimmed", "[ S ]\n  k \t=  v w \t\n", "S", "k", "v w"},
        TReadCase{"CR LF lines", "[S]\r\nk=v\r\nj=w\r\n", "S", "j", "w"},
        TReadCase{"no final newline", "[S]\nk=v", "S", "k", "v"},
        TReadCase{"semicolon comment", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        TReadCase{"hash comment", "[S]\n#k=1\nk=2\n", "S", "k", "2"},
        TReadCase{"indented comment", "[S]\n   ; k=1\nk=2\n", "S", "k", "2"},
        TReadCase{"semicolon inside a value kept", "[S]\npw=ab ;cd\n", "S", "pw", "ab ;cd"},
        TReadCase{"colon inside a value kept", "[D]\nServer=db:3307\n", "D", "Server", "db:3307"},
        TReadCase{"colon is no separator", "[D]\na:b=c\n", "D", "a:b", "c"},
        TReadCase{"only the first = splits", "[S]\nk=a=b\n", "S", "k", "a=b"},
        TReadCase{"indented key stands alone", "[D]\nServer=x\n  Database=Zolva\n", "D", "Database", "Zolva"},
        TReadCase{"indented line is no continuation", "[D]\nServer=x\n  more\n", "D", "Server", "x"},
        TReadCase{"double quotes around a value dropped", "[S]\npw=\" a b \"\n", "S", "pw", " a b "},
        TReadCase{"single quotes around a value dropped", "[S]\npw='x;y'\n", "S", "pw", "x;y"},
        TReadCase{"unmatched quotes kept", "[S]\npw=\"abc'\n", "S", "pw", "\"abc'"},
        TReadCase{"inner quotes kept", "[S]\npw=a\"b\"\n", "S", "pw", "a\"b\""},
        TReadCase{"a lone quote kept", "[S]\npw=\"\n", "S", "pw", "\""},
        TReadCase{"line without = skipped", "[S]\ngarbage\nk=v\n", "S", "k", "v"},
        TReadCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        TReadCase{"UTF-8 value", "[S]\nname=Zo\xC3\xAB\n", "S", "name", "Zo\xC3\xAB"},
        TReadCase{"long value cut at 2047", "[S]\nk=" + kLong + "\nj=after\n", "S", "k", kLong.substr(0, 2047)},
        TReadCase{"line after a long value", "[S]\nk=" + kLong + "\nj=after\n", "S", "j", "after"},
        TReadCase{"cut keeps whole characters", "[S]\nk=" + std::string(2046, 'a') + "\xC3\xAB\n", "S", "k", std::string(2046, 'a')}));

TEST_F(TIniFolder, MissingFileGivesEveryFallback) {
  const TIniFile ini((folder / "absent.ini").string());
  EXPECT_EQ(ini.ReadString("Settings", "memoLogLevel", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Settings", "memoLogLevel", 3), 3);
}

// The reader takes in the file when it is constructed. The first object still answers 1 after the
// file has changed, and only a new reader sees the 2.
TEST_F(TIniFolder, ReaderSeesTheFileAsItIsWhenMade) {
  const auto path = Write("s.ini", "[S]\nk=1\n");
  const TIniFile before(path);
  Write("s.ini", "[S]\nk=2\n");
  EXPECT_EQ(before.ReadString("S", "k", ""), "1");
  EXPECT_EQ(TIniFile(path).ReadString("S", "k", ""), "2");
}

struct TIntCase {
  const char* text;
  bool ok;
  std::int32_t value;
};

class TWholeNumber : public ::testing::TestWithParam<TIntCase> {};

// The starting value is one that no case expects, so a conversion that reports success without
// storing anything fails. After a failure the variable is not examined. The fallback 3 is likewise
// no case's result, so it cannot be mistaken for a converted number.
TEST_P(TWholeNumber, Converts) {
  const auto& c = GetParam();
  std::int32_t value = -12345;
  EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_EQ(StrToIntDef(c.text, 3), c.ok ? c.value : 3) << c.text;
}

// Hexadecimal is marked by 0x, 0X or $, and leading zeros do not mean octal: 007 is 7. A sign is
// allowed only before decimal digits. Values outside the signed 32-bit range are refused, not
// wrapped, so 0x80000000 fails instead of turning into the smallest negative number.
INSTANTIATE_TEST_SUITE_P(
    Rule, TWholeNumber,
    ::testing::Values(TIntCase{"0", true, 0}, TIntCase{"5", true, 5}, TIntCase{"-17", true, -17},
                      TIntCase{"+8", true, 8}, TIntCase{"007", true, 7},
                      TIntCase{"0x10", true, 16}, TIntCase{"0X1f", true, 31},
                      TIntCase{"$FF", true, 255}, TIntCase{"$7FFFFFFF", true, 2147483647},
                      TIntCase{"2147483647", true, 2147483647},
                      TIntCase{"-2147483648", true, INT32_MIN},
                      TIntCase{"2147483648", false, 0}, TIntCase{"-2147483649", false, 0},
                      TIntCase{"0x80000000", false, 0}, TIntCase{"0x", false, 0},
                      TIntCase{"$", false, 0}, TIntCase{"0xG", false, 0}, TIntCase{"", false, 0},
                      TIntCase{"-", false, 0}, TIntCase{"+-1", false, 0}, TIntCase{"--1", false, 0},
                      TIntCase{"abc", false, 0}, TIntCase{"12a", false, 0},
                      TIntCase{"1.5", false, 0}, TIntCase{"-0x10", false, 0},
                      TIntCase{" 5", false, 0},
                      // A sign is no hexadecimal digit.
                      TIntCase{"0x-1", false, 0}, TIntCase{"$-1", false, 0},
                      TIntCase{"$-80000001", false, 0}, TIntCase{"0x+1", false, 0}));

TEST(WholeNumber, StrToIntNamesTheText) {
  EXPECT_EQ(StrToInt("$10"), 16);
  try {
    StrToInt("abc");
    FAIL() << "no error raised";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

// An absent key, an empty value and unusable text all lead to the fallback. This differs from
// ReadString, which returns an empty value as it is.
TEST_F(TIniFolder, ReadIntegerAppliesTheRule) {
  const TIniFile ini(Write("s.ini", "[settings]\nMEMOLOGLEVEL=0x10\nletters=abc\nempty=\n"));
  EXPECT_EQ(ini.ReadInteger("Settings", "memoLogLevel", 3), 16);
  EXPECT_EQ(ini.ReadInteger("Settings", "letters", 3), 3);
  EXPECT_EQ(ini.ReadInteger("Settings", "empty", 3), 3);
  EXPECT_EQ(ini.ReadInteger("Settings", "absent", 3), 3);
}

// ExeFolder keeps the trailing slash, so a file name can be appended directly; with no path set it
// is empty and such a name stays relative.
TEST(ExePath, FolderAndExtensions) {
  SetExePath("/opt/kw/KestrelwickHost");
  EXPECT_EQ(ExePath(), "/opt/kw/KestrelwickHost");
  EXPECT_EQ(ExeFolder(), "/opt/kw/");
  SetExePath({});
  EXPECT_EQ(ExeFolder(), "");

  // Only a dot after the last slash starts an extension, and only the last such dot: the one in
  // kw.d is left alone, and Host.v2.bin becomes Host.v2.json. A name without an extension has the
  // new one added.
  struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"/opt/kw/KestrelwickHost", "/opt/kw/KestrelwickHost.json"},
      {"/opt/kw/KestrelwickHost.exe", "/opt/kw/KestrelwickHost.json"},
      {"/opt/kw.d/KestrelwickHost", "/opt/kw.d/KestrelwickHost.json"},
      {"/opt/kw/Host.v2.bin", "/opt/kw/Host.v2.json"},
      {"KestrelwickHost", "KestrelwickHost.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeFileExt(c.name, ".json"), c.expected) << c.name;
}

struct TDbCase {
  const char* what;
  const char* iniText;  // nullptr: no file
  TDbConnectionParams expected;
};

class TDatabaseSettings : public TIniFolder, public ::testing::WithParamInterface<TDbCase> {};

// The four starting values stand for settings already entered elsewhere. A key found in the file
// overwrites its own field and no other, so each field is compared separately.
TEST_P(TDatabaseSettings, AppliesEachKeyIndependently) {
  const auto& c = GetParam();
  if (c.iniText) Write("KestrelwickHost.ini", c.iniText);
  TDbConnectionParams uc{"formhost", "Zolva", "root", "formpw"};
  LoadDatabaseSettings(uc, "KestrelwickHost.ini");
  EXPECT_EQ(uc.Server, c.expected.Server) << c.what;
  EXPECT_EQ(uc.Database, c.expected.Database) << c.what;
  EXPECT_EQ(uc.Username, c.expected.Username) << c.what;
  EXPECT_EQ(uc.Password, c.expected.Password) << c.what;
}

// An empty Server entry overwrites the old value with an empty text, whereas a missing entry keeps
// it. For the password, outer blanks are trimmed and the inner one stays: " a b " becomes "a b".
INSTANTIATE_TEST_SUITE_P(
    Keys, TDatabaseSettings,
    ::testing::Values(
        TDbCase{"no file", nullptr, {"formhost", "Zolva", "root", "formpw"}},
        TDbCase{"all four", "[Database]\nServer=db\nDatabase=Other\nUsername=kw\nPassword=secret\n",
                {"db", "Other", "kw", "secret"}},
        TDbCase{"only the password", "[database]\npassword=p\n", {"formhost", "Zolva", "root", "p"}},
        TDbCase{"empty server taken as empty", "[Database]\nServer=\n", {"", "Zolva", "root", "formpw"}},
        TDbCase{"other section ignored", "[Settings]\nServer=db\n", {"formhost", "Zolva", "root", "formpw"}},
        TDbCase{"value not trimmed inside", "[Database]\nPassword= a b \n", {"formhost", "Zolva", "root", "a b"}}));

// Both files exist and hold different values, so the result shows which one was read. The
// executable's path supplies only the folder, and renaming the program does not change the
// settings file it uses.
TEST_F(TIniFolder, DatabaseSettingsComeFromTheFixedNameInTheExeFolder) {
  SetExePath((folder / "Renamed").string());
  Write("KestrelwickHost.ini", "[Database]\nDatabase=FromFixedName\n");
  Write("Renamed.ini", "[Database]\nDatabase=FromExeName\n");
  TDbConnectionParams uc{"h", "Zolva", "u", "p"};
  LoadDatabaseSettings(uc, "KestrelwickHost.ini");
  EXPECT_EQ(uc.Database, "FromFixedName");
}

}  // namespace
