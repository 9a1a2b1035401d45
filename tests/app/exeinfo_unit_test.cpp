/*
 * Checks how version texts are split and packed, how Windows versions are named, how a version
 * section is read from ELF files, and how folders and machine names are looked up. Parsing and
 * naming run as tables of input and expected text. The version section cases build tiny ELF files
 * in the fixture's folder from Block and WriteElf, then read them back through TExeInfo. The
 * folder cases steer the lookups through environment variables, which are process-wide and
 * therefore put back by TScopedEnv.
 */
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ExeFolder.h"
#include "app/ExeInfo.h"
#include "config/uLibrary.h"

namespace fs = std::filesystem;

namespace {

// --- version parsing -------------------------------------------------------------------------

struct TVersionCase {
  const char* text;
  // A part that the text does not have is -1, and so is asInt when the text has no parts at all.
  int major, minor, release, build, asInt;
};

class FileVersionParts : public ::testing::TestWithParam<TVersionCase> {};

TEST_P(FileVersionParts, SplitsAndPacks) {
  const auto& c = GetParam();
  EXPECT_EQ(FileVersionPart(c.text, 0), c.major) << c.text;
  EXPECT_EQ(FileVersionPart(c.text, 1), c.minor) << c.text;
  EXPECT_EQ(FileVersionPart(c.text, 2), c.release) << c.text;
  EXPECT_EQ(FileVersionPart(c.text, 3), c.build) << c.text;
  EXPECT_EQ(FileVersionToInt(c.text), c.asInt) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FileVersionParts,
    ::testing::Values(TVersionCase{"0.9.11.0", 0, 9, 11, 0, 91100},
                      TVersionCase{"1.2.345.6", 1, 2, 345, 6, 1023406},  // three digits: first two kept
                      TVersionCase{"1.2", 1, 2, -1, -1, 102}, TVersionCase{"", -1, -1, -1, -1, -1},
                      TVersionCase{"7", 7, -1, -1, -1, 7}, TVersionCase{"1 2 3 4", 1, 2, 3, 4, 1020304},
                      TVersionCase{"10.20.30.40", 10, 20, 30, 40, 10203040}));

TEST(FileVersion, NonNumbersRaise) {
  EXPECT_THROW(FileVersionPart("1.x.3", 1), EConvertError);
  EXPECT_EQ(FileVersionPart("1.x.3", 2), 3);  // only the asked part is converted
  EXPECT_THROW(FileVersionToInt("1.x.3"), EConvertError);
  EXPECT_THROW(FileVersionToInt(TExeInfo::kNotRead), EConvertError);
  // Five parts of 99 would make 9999999999, above the 2147483647 that a 32-bit int can hold, and
  // the overflow raises the same error as a part that is no number.
  EXPECT_THROW(FileVersionToInt("99.99.99.99.99"), EConvertError);  // does not fit 32 bits
}

TEST(ExeInfoOwnVersion, IsFixed) {
  TExeInfo info(false);
  EXPECT_EQ(info.GetVersionNr(), 0x01060101);
  EXPECT_EQ(info.GetVersionNr(), 17170689);
  // Setting another version is accepted without an error but leaves the reported one unchanged.
  info.SetVersion("9.9.9.9");
  EXPECT_EQ(info.Version(), "1.6.1.1");
}

// --- naming tables ---------------------------------------------------------------------------

struct TOsCase {
  TWindowsVersionQuery q;
  const char* expected;
};

// Fills only the basic fields and leaves the rest at their defaults. The With helpers below take a
// query by value and add one optional piece each, so they can be nested. A productType of 1 leads
// to the client names, while 2 and 3 lead to the server names of the same version.
TWindowsVersionQuery Q(int platform, int major, int minor, int build = 0, int productType = 1) {
  TWindowsVersionQuery q;
  q.platform = platform;
  q.major = major;
  q.minor = minor;
  q.build = build;
  q.productType = productType;
  return q;
}
TWindowsVersionQuery WithCsd(TWindowsVersionQuery q, const char* csd) {
  q.csdVersion = csd;
  return q;
}
// The true version outranks a 6.2 query: 6.3 turns Windows 8 into Windows 8.1, and 10.0 turns it
// into Windows 10. One that the table does not know, such as 11.0, gives Unknown and does not fall
// back to the name for 6.2.
TWindowsVersionQuery WithTrue(TWindowsVersionQuery q, int major, int minor) {
  q.trueVersionKnown = true;
  q.trueMajor = major;
  q.trueMinor = minor;
  return q;
}
// Sets the flag along with the type, because the type is ignored while the flag is off.
TWindowsVersionQuery WithProduct(TWindowsVersionQuery q, std::uint32_t type) {
  q.productInfoKnown = true;
  q.productInfoType = type;
  return q;
}
// The numbers are those of a valid Windows 10, so the answer Unknown can come only from ok being
// false.
TWindowsVersionQuery Failed() {
  TWindowsVersionQuery q = Q(2, 10, 0, 19045);
  q.ok = false;
  return q;
}

constexpr int kServer = 3;

class WindowsNames : public ::testing::TestWithParam<TOsCase> {};

TEST_P(WindowsNames, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(WindowsVersionName(c.q), c.expected)
      << c.q.platform << " " << c.q.major << "." << c.q.minor << "." << c.q.build << " type " << c.q.productType;
}

// Where releases share a version, the build decides, and the cases sit on both sides of each
// limit: client build 21999 is Windows 10 and 22000 is Windows 11, server build 17762 is 2016 and
// 17763 is 2019. Edition and version text are added to the Windows 10 client name for 10.0 only;
// Windows 11 stays bare even when the product type is known.
INSTANTIATE_TEST_SUITE_P(
    Versions, WindowsNames,
    ::testing::Values(
        TOsCase{Failed(), "Unknown"},
        TOsCase{Q(1, 4, 0), "Windows 95"},
        TOsCase{Q(1, 4, 10), "Windows 98"},
        TOsCase{WithCsd(Q(1, 4, 10), " A "), "Windows 98 SE"},
        TOsCase{WithCsd(Q(1, 4, 10), "A"), "Windows 98"},  // the second character decides
        TOsCase{Q(1, 4, 90), "Windows ME"},
        TOsCase{Q(1, 5, 0), "Unknown"},
        TOsCase{Q(2, 3, 51), "Windows NT"},
        TOsCase{Q(2, 4, 0), "Windows NT"},
        TOsCase{Q(2, 5, 0), "Windows 2000"},
        TOsCase{Q(2, 5, 1), "Windows XP"},
        TOsCase{Q(2, 5, 2), "Windows 2003"},
        TOsCase{Q(2, 5, 3), "Unknown"},
        TOsCase{Q(2, 6, 0), "Windows Vista"},
        TOsCase{Q(2, 6, 0, 0, kServer), "Windows Server 2008"},
        TOsCase{Q(2, 6, 1), "Windows 7"},
        TOsCase{Q(2, 6, 1, 0, 2), "Windows Server 2008R2"},  // a domain controller is no workstation
        TOsCase{Q(2, 6, 2), "Windows 8"},                    // no true version: the query's own
        TOsCase{WithTrue(Q(2, 6, 2), 6, 2), "Windows 8"},
        TOsCase{WithTrue(Q(2, 6, 2, 0, kServer), 6, 2), "Windows Server 2012"},
        TOsCase{WithTrue(Q(2, 6, 2), 6, 3), "Windows 8.1"},
        TOsCase{WithTrue(Q(2, 6, 2, 0, kServer), 6, 3), "Windows Server 2012R2"},
        TOsCase{WithTrue(Q(2, 6, 2, 9200), 10, 0), "Windows 10 (6.2.9200)"},  // version text of the first query
        TOsCase{WithProduct(WithTrue(Q(2, 6, 2, 9200), 10, 0), 48), "Windows 10 Pro (6.2.9200)"},
        TOsCase{WithTrue(Q(2, 6, 2, 14393, kServer), 10, 0), "Windows Server 2016"},
        TOsCase{WithTrue(Q(2, 6, 2, 17763, kServer), 10, 0), "Windows Server 2019"},
        TOsCase{WithTrue(Q(2, 6, 2), 11, 0), "Unknown"},
        TOsCase{Q(2, 6, 3), "Windows 8.1"},
        TOsCase{Q(2, 6, 3, 0, kServer), "Windows Server 2012R2"},
        TOsCase{Q(2, 6, 4, 21999), "Windows 10"},
        TOsCase{Q(2, 6, 4, 22000), "Windows 11"},
        TOsCase{Q(2, 6, 4, 17762, kServer), "Windows Server 2016"},
        TOsCase{Q(2, 6, 4, 17763, kServer), "Windows Server 2019"},
        TOsCase{Q(2, 6, 5), "Unknown"},
        TOsCase{WithProduct(Q(2, 10, 0, 19045), 48), "Windows 10 Pro (10.0.19045)"},
        TOsCase{Q(2, 10, 0, 19045), "Windows 10 (10.0.19045)"},
        TOsCase{WithProduct(Q(2, 10, 0, 22631), 48), "Windows 11"},
        TOsCase{Q(2, 10, 0, 17763, kServer), "Windows Server 2019"},
        TOsCase{Q(2, 10, 0, 14393, kServer), "Windows Server 2016"},
        TOsCase{Q(2, 10, 1), "Unknown"},
        TOsCase{Q(2, 11, 0), "Unknown"},
        TOsCase{Q(3, 10, 0), "Unknown"}));

// The last two cases set higher bytes that must be ignored: 0x130 ends in 0x30, which is 48 and so
// Pro, and 0xABCD0065 ends in 0x65, which is 101 and so Home. Types outside the listed groups,
// such as 0 and 1, get the name without an edition.
TEST(Windows10Edition, ByLowestByteOfTheProductType) {
  const struct {
    std::uint32_t type;
    const char* name;
  } cases[] = {{4, "Windows 10 Enterprise"},   {27, "Windows 10 Enterprise"},  {70, "Windows 10 Enterprise"},
               {72, "Windows 10 Enterprise"},  {84, "Windows 10 Enterprise"},  {125, "Windows 10 Enterprise"},
               {126, "Windows 10 Enterprise"}, {129, "Windows 10 Enterprise"}, {130, "Windows 10 Enterprise"},
               {48, "Windows 10 Pro"},         {49, "Windows 10 Pro"},         {161, "Windows 10 Pro"},
               {162, "Windows 10 Pro"},        {98, "Windows 10 Home"},        {99, "Windows 10 Home"},
               {100, "Windows 10 Home"},       {101, "Windows 10 Home"},       {121, "Windows 10 Education"},
               {122, "Windows 10 Education"},  {0, "Windows 10"},              {1, "Windows 10"},
               {0x130, "Windows 10 Pro"},      {0xABCD0065, "Windows 10 Home"}};
  for (const auto& c : cases) EXPECT_EQ(Windows10EditionName(true, c.type), c.name) << c.type;
  EXPECT_EQ(Windows10EditionName(false, 48), "Windows 10");
}

// --- version block ---------------------------------------------------------------------------

// Writes a minimal ELF file of the given class: a null section, the section-name table and,
// when block is given, the version section holding it.
template <class Ehdr, class Shdr>
void WriteElf(const std::string& path, const std::optional<std::string>& block, unsigned char elfClass) {
  // The length of 11 is given because the literal starts with a zero byte, at which a plain C
  // string would end. It covers that byte, the nine characters of .shstrtab and its terminator, so
  // the version section's name starts at offset 11.
  const std::string names = std::string("\0.shstrtab\0", 11) + kVersionSectionName + '\0';
  const std::string data = block.value_or("");
  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = elfClass;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Ehdr);
  eh.e_shentsize = sizeof(Shdr);
  // Without a block the count is 2, and since the last write below uses this count, the third
  // section header never reaches the file.
  eh.e_shnum = block ? 3 : 2;
  eh.e_shstrndx = 1;
  // These offsets must follow the order of the writes below: file header, names, data, section
  // table. The table comes last, so cutting bytes off the end of a file damages the table and
  // leaves the rest intact.
  const std::size_t namesAt = sizeof(Ehdr), dataAt = namesAt + names.size();
  eh.e_shoff = dataAt + data.size();
  // Zero-filled, so entry 0 is the null section that ELF reserves for index 0.
  Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = namesAt;
  sh[1].sh_size = names.size();
  // Offset of the version section's name within names. It has to change if the text in front of
  // that name does.
  sh[2].sh_name = 11;
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_flags = SHF_ALLOC;
  sh[2].sh_offset = dataAt;
  sh[2].sh_size = data.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.write(names.data(), static_cast<std::streamsize>(names.size()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.write(reinterpret_cast<const char*>(sh), static_cast<std::streamsize>(sizeof(Shdr) * eh.e_shnum));
}

// Ends every entry, the last one included, with a zero byte, which is what separates one
// Name=value pair from the next.
std::string Block(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

// Some values probe the reader: the Comments text holds an equals sign, so a pair must be split at
// its first one, and FileFlags=255 has bits above the mask 0x3F, so 63 is expected back.
const std::string kFullBlock = Block({"CompanyName=Vexal", "FileDescription=Tarn Web Server", "FileVersion=1.2.3.4",
                                      "InternalName=Int", "LegalCopyright=(c)", "LegalTradeMarks=TM",
                                      "OriginalFileName=Orig", "ProductName=Prod", "ProductVersion=5.6",
                                      "Comments=Note=with equals", "FileFlags=255", "FileOS=4", "FileType=1",
                                      "FileDate=86400", "LinkerTime=1700000000"});

// Each test writes executables of its own into the folder.
class VersionBlock : public kwtest::TExeFolderTest {
protected:
  std::string Path(const char* name) const { return (folder / name).string(); }
};

// The two ELF classes differ in the width of header fields and so in the layout of the file, yet
// the same block must give the same fields from both.
TEST_F(VersionBlock, ReadsEveryFieldFrom64And32BitFiles) {
  WriteElf<Elf64_Ehdr, Elf64_Shdr>(Path("exe64"), kFullBlock, ELFCLASS64);
  WriteElf<Elf32_Ehdr, Elf32_Shdr>(Path("exe32"), kFullBlock, ELFCLASS32);
  for (const char* name : {"exe64", "exe32"}) {
    TExeInfo info(false);
    ASSERT_TRUE(info.GetVersionInfoOfApp(Path(name))) << name;
    EXPECT_EQ(info.CompanyName, "Vexal");
    EXPECT_EQ(info.FileDescription, "Tarn Web Server");
    EXPECT_EQ(info.FileVersion, "1.2.3.4");
    EXPECT_EQ(info.InternalName, "Int");
    EXPECT_EQ(info.LegalCopyright, "(c)");
    EXPECT_EQ(info.LegalTradeMark, "TM");
    EXPECT_EQ(info.OriginalFileName, "Orig");
    EXPECT_EQ(info.ProductName, "Prod");
    EXPECT_EQ(info.ProductVersion, "5.6");
    EXPECT_EQ(info.Comments, "Note=with equals");
    EXPECT_EQ(info.FileFlags(), 0x3F);  // masked
    EXPECT_EQ(info.FileOS(), 4);
    EXPECT_EQ(info.FileType(), 1);
    // FileDate counts seconds since the Unix epoch, so 86400 is the start of 2 January 1970.
    EXPECT_EQ(info.FileCreation(), UnixToDateTime(86400));
    EXPECT_EQ(info.MajorVersion(), 1);
    EXPECT_EQ(info.BuildNumber(), 4);
    EXPECT_EQ(info.FileVersionInt(), 1020304);
  }
}

TEST_F(VersionBlock, MissingTextsBecomeEmptyAndNoDateMeansModificationTime) {
  WriteElf<Elf64_Ehdr, Elf64_Shdr>(Path("exe"), Block({"FileVersion=0.9.11.0"}), ELFCLASS64);
  struct stat st {};
  ASSERT_EQ(stat(Path("exe").c_str(), &st), 0);
  // The fallback date is expected as local time in whole seconds, so the last part is 0. tm_year
  // counts from 1900 and tm_mon from 0, hence the two additions.
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  const TDateTimeParts mtime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour,        local.tm_min,     local.tm_sec, 0};

  TExeInfo info(false);
  ASSERT_TRUE(info.GetVersionInfoOfApp(Path("exe")));
  EXPECT_EQ(info.FileVersion, "0.9.11.0");
  EXPECT_EQ(info.CompanyName, "");
  EXPECT_EQ(info.Comments, "");
  EXPECT_EQ(info.FileFlags(), 0);
  EXPECT_EQ(DecodeDateTime(info.FileCreation()), mtime);
}

TEST_F(VersionBlock, FilesWithoutOneAnswerFalseAndKeepTheFields) {
  WriteElf<Elf64_Ehdr, Elf64_Shdr>(Path("plain"), std::nullopt, ELFCLASS64);
  std::ofstream(Path("text")) << "not an executable";
  WriteElf<Elf64_Ehdr, Elf64_Shdr>(Path("cut"), kFullBlock, ELFCLASS64);
  // A 64-bit section header takes 64 bytes, so the file header promises a table of 192 bytes of
  // which 182 remain.
  fs::resize_file(Path("cut"), fs::file_size(Path("cut")) - 10);  // section table cut short
  std::ofstream(Path("empty")).close();

  const std::string unitTests = fs::read_symlink("/proc/self/exe").string();  // built without a block
  // Every path gets a new TExeInfo, so a field wrongly filled from one file cannot carry over into
  // the checks for the next.
  for (const std::string& path : {Path("plain"), Path("text"), Path("cut"), Path("empty"), Path("absent"), unitTests}) {
    TExeInfo info(false);
    EXPECT_FALSE(info.GetVersionInfoOfApp(path)) << path;
    EXPECT_EQ(info.FileVersion, "Updated at run-time") << path;
    EXPECT_EQ(info.ProductName, "Updated at run-time") << path;
    EXPECT_EQ(info.FileType(), 0) << path;
  }
}

TEST_F(VersionBlock, CreationAndLinkerTimeUseTheExecutablePath) {
  WriteElf<Elf64_Ehdr, Elf64_Shdr>(Path("KestrelwickHost"), kFullBlock, ELFCLASS64);
  SetExePath(Path("KestrelwickHost"));
  // The default constructor reads the version block of the path just set, without a call to
  // GetVersionInfoOfApp.
  const TExeInfo info;
  EXPECT_EQ(info.FileVersion, "1.2.3.4");
  EXPECT_EQ(info.LinkerDateTime(), UnixToDateTime(1700000000));

  SetExePath(Path("absent"));
  // Construction succeeds although the file is absent and leaves the placeholder texts in place;
  // the failure surfaces only when LinkerDateTime is asked for.
  const TExeInfo unread;
  EXPECT_EQ(unread.FileVersion, "Updated at run-time");
  EXPECT_THROW(unread.LinkerDateTime(), std::runtime_error);
}

// --- machine -------------------------------------------------------------------------------

// Sets an environment variable for one test and puts the old value back.
class TScopedEnv {
public:
  // A null value removes the variable. The old text is copied before the change, because setenv
  // and unsetenv may invalidate the pointer that getenv returned.
  TScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty FOld means that the variable was not set before, so it is removed again and not left
  // behind as an empty string.
  ~TScopedEnv() { FOld ? setenv(FName, FOld->c_str(), 1) : unsetenv(FName); }

private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* FName;
  std::optional<std::string> FOld;
};

// The folders are tried in order: XDG_DOCUMENTS_DIR, then Documents under HOME, then HOME itself.
// When HOME does not exist either, the call raises.
TEST_F(VersionBlock, DocumentsFolderFallsBackAndFinallyRaises) {
  const TExeInfo info(false);
  fs::create_directories(folder / "home" / "Documents");
  fs::create_directories(folder / "bare");
  {
    TScopedEnv xdg("XDG_DOCUMENTS_DIR", folder.c_str());
    EXPECT_EQ(info.MyDocumentsDir(), folder.string());
  }
  // Stays unset to the end of the test, since a value from the environment would win over every
  // HOME tried below.
  TScopedEnv xdg("XDG_DOCUMENTS_DIR", nullptr);
  {
    TScopedEnv home("HOME", (folder / "home").c_str());
    EXPECT_EQ(info.MyDocumentsDir(), (folder / "home" / "Documents").string());
  }
  {
    TScopedEnv home("HOME", (folder / "bare").c_str());
    EXPECT_EQ(info.MyDocumentsDir(), (folder / "bare").string());
  }
  TScopedEnv home("HOME", (folder / "absent").c_str());
  // Caught by hand because the wording of the message is checked as well as the type.
  try {
    (void)info.MyDocumentsDir();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not find MyDocuments folder location.");
  }
}

TEST(ExeInfoMachine, TempDirIsTakenAsGiven) {
  const TExeInfo info(false);
  {
    TScopedEnv tmp("TMPDIR", "/var/tmp");
    // No slash is added to a given TMPDIR, whereas the default ends in one, so a caller joining a
    // file name must handle both forms.
    EXPECT_EQ(info.TempDir(), "/var/tmp");
  }
  TScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(info.TempDir(), "/tmp/");
  EXPECT_EQ(info.SystemDir().back(), '/');
  EXPECT_EQ(info.WindowsDir().back(), '/');
}

TEST(ExeInfoMachine, NamesFitTheirLimits) {
  const TExeInfo info(false);
  EXPECT_LE(info.ComputerName().size(), 15u);
  EXPECT_LE(info.UserName().size(), 254u);
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string os = info.OSName();
  // Only the kernel release in brackets can be predicted on every machine, so the test searches
  // for that part and leaves the name before it open.
  EXPECT_NE(os.find(std::string(" (") + u.release + ")"), std::string::npos) << os;
}

}  // namespace
