/*
 * tolvik on a powered-off VM as a user runs it: the built program as a
 * child process on copies of fixture configurations, in a private world
 * (home, temporary directory for its log, host root), with its standard
 * output, standard error, exit status and the file it leaves compared.
 * Printed tables are read back with Python's own TOML, YAML and JSON
 * parsers.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "tolvikTestUtil.h"

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;

namespace {

// Names of entries are compared without regard to case in these tests, and both sides of such a
// comparison go through here.
std::string Lower(std::string text)
{
   for (char &c : text) {
      // The cast to unsigned char matters for bytes above 0x7f: where char is signed they are
      // negative, and tolower is undefined for negative values other than EOF.
      c = (char)tolower((unsigned char)c);
   }
   return text;
}

// Splits at newlines without keeping them. Blank lines inside the text are kept, but the final
// newline adds no empty element: "a\n\nb\n" gives "a", "" and "b". Text with and without a newline
// at its end therefore gives the same lines, and a test that cares about that byte has to compare
// the whole text.
std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      // For a last line without a newline, end is text.size(), so start becomes one more than the
      // size and the loop stops.
      start = end + 1;
   }
   return lines;
}

/* The name of an entry line (lower case), "" for other lines. */
std::string EntryName(const std::string &line)
{
   // Only the first equals sign separates name and value, so one inside a value does no harm.
   size_t eq = line.find('=');
   if (line.empty() || line[0] == '#' || eq == std::string::npos) {
      return "";
   }
   // Cuts the blanks between name and equals sign: in memsize = "1024" the sign is at 8, the last
   // character before it that is no blank is at 6, and substr(0, 7) gives memsize. The next line
   // drops blanks in front of the name.
   std::string name = line.substr(0, line.find_last_not_of(" \t", eq - 1) + 1);
   return Lower(name.substr(name.find_first_not_of(" \t")));
}

/* The entries of a configuration text, in file order; names starting with
 * "." are the file's own settings (its encoding), not entries. */
std::vector<std::pair<std::string, std::string>> Entries(const std::string &text)
{
   // A vector of pairs rather than a map, so that file order survives and a name that occurs twice
   // shows up twice.
   std::vector<std::pair<std::string, std::string>> entries;
   for (const std::string &line : Lines(text)) {
      std::string name = EntryName(line);
      if (name.empty() || name[0] == '.') {
         continue;
      }
      std::string value = line.substr(line.find('=') + 1);
      value = value.substr(value.find_first_not_of(" \t"));
      if (value.size() >= 2 && value.front() == '"') {
         // Takes what lies between the first quote and the last one, dropping anything after it:
         // for "8" with its quotes rfind gives 2, and substr(1, 1) is 8. A pair of quotes with
         // nothing between them gives an empty value. Escapes inside the quotes are left as they
         // are in the file.
         value = value.substr(1, value.rfind('"') - 1);
      }
      // The name is cut from the line again because EntryName gives it in lower case, while the
      // comparison with a query's output needs the spelling of the file.
      entries.emplace_back(line.substr(0, line.find_first_of(" \t=")), value);
   }
   return entries;
}

/* The lines of text without the entry of that name. */
std::vector<std::string> LinesWithout(const std::string &text, const std::string &name)
{
   std::vector<std::string> lines = Lines(text);
   // Removes every line with that name, in any case. Comment and blank lines have the EntryName
   // "", so they stay as long as name itself is not empty. Applied to the file before and after a
   // change, this shows that all other lines kept their text and order, wherever the entry itself
   // went.
   lines.erase(std::remove_if(lines.begin(), lines.end(),
                              [&](const std::string &l) { return EntryName(l) == Lower(name); }),
               lines.end());
   return lines;
}

/* The value of an entry, or nullopt-like "<absent>". */
std::string ValueOf(const std::string &text, const std::string &name)
{
   for (const auto &[entry, value] : Entries(text)) {
      // The first entry with the name wins. The text returned after the loop differs from "", so a
      // test can tell a removed entry from one with an empty value.
      if (Lower(entry) == Lower(name)) {
         return value;
      }
   }
   return "<absent>";
}

/* Canonical JSON of string entries, as parseBack.py prints a tree. */
std::string JsonOfStrings(std::vector<std::pair<std::string, std::string>> entries)
{
   // The argument is a copy, so the caller's order is untouched. Sorting pairs orders by the bytes
   // of the name first, the order in which the expected JSON lists its keys.
   std::sort(entries.begin(), entries.end());
   std::string json = "{";
   for (const auto &[name, value] : entries) {
      // The size is 1 only while the text is just the opening brace, so the first entry gets no
      // comma: a=1 and b=2 give {"a": "1", "b": "2"} and a newline. Nothing is escaped, so the
      // result is valid only for names and values without quotes, backslashes or control
      // characters.
      json += (json.size() > 1 ? ", \"" : "\"") + name + "\": \"" + value + "\"";
   }
   return json + "}\n";
}

/* The Chipset query of fixtures/chipset.tqx, as canonical JSON. */
const char kChipsetJson[] =
   "{\"epcSize\": 128, \"flcMode\": 1, \"ich7mPresent\": true, \"lePubKeyHash\": \"9d1cbb0a\", "
   "\"memoryGranuleSize\": 64, \"memoryHotAdd\": true, \"memoryHotRemove\": true, "
   "\"memoryMaxGrowMultiplier\": 8, \"memoryMaxSize\": 8192, \"memorySize\": 3072, "
   "\"onlineStandby\": false, \"sevEnabled\": false, \"sevSnpEnabled\": false, "
   "\"sgxAttestationRequired\": true, \"simultaneousThreads\": 2, \"smcPresent\": false, "
   "\"tdxEnabled\": false, \"vcpuCoresPerSocket\": 2, \"vcpuCount\": 4, \"vcpuHotAdd\": true, "
   "\"vcpuHotRemove\": false, \"virtualizedHV\": true, \"virtualizedPMC\": true}\n";

// GoogleTest builds a new object for each test, so each one gets new copies in its own directory
// and may change them without affecting another test or the fixtures themselves.
class VmCommandTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      chipset_ = Copy("chipset.tqx");
      params_ = Copy("params.tqx");
   }

   std::string Copy(const std::string &name) { return CopyFixture(name, name); }

   std::string chipset_;
   std::string params_;
};

TEST_F(VmCommandTest, ChipsetQueryInEveryFormatReadsTheConfiguration)
{
   // The runs vary the place of the file (first, last, after the module), the case of module and
   // command, and the short and long format option. The first names no format and must print YAML.
   const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"yaml", {chipset_, "Chipset", "query"}},
      {"yaml", {"chipset", "QUERY", "-f", "yaml", chipset_}},
      {"toml", {chipset_, "Chipset", "query", "--format", "toml"}},
      {"json", {"Chipset", chipset_, "query", "-f", "json"}},
   };
   std::string before = ReadFile(chipset_);
   for (const auto &[format, args] : runs) {
      SCOPED_TRACE(::testing::PrintToString(args));
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // ParseBack turns every format into the same canonical JSON, so one expected text serves all
      // runs, and types count too: a number printed as a string would not match.
      EXPECT_EQ(ParseBack(format, r.out), kChipsetJson);
   }
   // A query must leave the file as it was, byte for byte.
   EXPECT_EQ(ReadFile(chipset_), before);

   /* YAML by default, two blanks, keys in byte order, each on its line. */
   RunResult yaml = Tolvik({chipset_, "Chipset", "query"});
   std::vector<std::string> lines = Lines(yaml.out);
   // One line for each of the 23 keys in kChipsetJson. This is an ASSERT because the checks below
   // index into the lines.
   ASSERT_EQ(lines.size(), 23u) << yaml.out;
   EXPECT_EQ(lines.front(), "epcSize: 128");
   EXPECT_EQ(lines[3], "lePubKeyHash: '9d1cbb0a'");
   EXPECT_EQ(lines.back(), "virtualizedPMC: true");
   EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST_F(VmCommandTest, ChipsetQueryOfAnAlmostEmptyConfigurationPrintsTheDefaults)
{
   // The two version entries are the least a file needs here: MissingOrCorruptedConfigurations
   // shows one without them being refused.
   std::string vm = dir_.Write("empty.tqx", "config.version = \"8\"\nvirtualHW.version = \"19\"\n");
   RunResult r = Tolvik({vm, "Chipset", "query", "-f", "json"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(ParseBack("json", r.out),
             "{\"epcSize\": 0, \"flcMode\": 2, \"ich7mPresent\": false, \"lePubKeyHash\": \"\", "
             "\"memoryGranuleSize\": 0, \"memoryHotAdd\": false, \"memoryHotRemove\": false, "
             "\"memoryMaxGrowMultiplier\": 16, \"memoryMaxSize\": 0, \"memorySize\": 32, "
             "\"onlineStandby\": false, \"sevEnabled\": false, \"sevSnpEnabled\": false, "
             "\"sgxAttestationRequired\": false, \"simultaneousThreads\": 1, "
             "\"smcPresent\": false, \"tdxEnabled\": false, \"vcpuCoresPerSocket\": 1, "
             "\"vcpuCount\": 1, \"vcpuHotAdd\": false, \"vcpuHotRemove\": false, "
             "\"virtualizedHV\": false, \"virtualizedPMC\": false}\n");
}

TEST_F(VmCommandTest, EachChipsetSetterChangesExactlyItsKey)
{
   struct Case {
      std::string command;
      std::string value;
      std::string key;
      std::string stored;   /* "<absent>": the key is removed */
   };
   // The cases run in order on one file, each starting from what the last one left. Setting 8 CPUs
   // first makes sure that there is a key for the next case to remove. Values equal to the default
   // (1 CPU, 32 for memory, 1 thread) are stored by removing the key, and so is 0 cores per
   // socket.
   const Case cases[] = {
      {"SetVCpuCount", "8", "numvcpus", "8"},
      {"SetVCpuCount", "1", "numvcpus", "<absent>"},
      {"SetMemSize", "4096", "memsize", "4096"},
      {"SetMemSize", "32", "memsize", "<absent>"},
      {"SetSimultaneousThreads", "1", "cpuid.numSMT", "<absent>"},
      {"SetSimultaneousThreads", "2", "cpuid.numSMT", "2"},
      {"SetCoresPerSocket", "4", "cpuid.coresPerSocket", "4"},
      {"SetCoresPerSocket", "0", "cpuid.coresPerSocket", "<absent>"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command + " " + c.value);
      // Read again for each case, since the previous one has changed the file.
      std::string before = ReadFile(chipset_);
      RunResult r = Tolvik({chipset_, "Chipset", c.command, c.value});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      std::string after = ReadFile(chipset_);
      EXPECT_EQ(ValueOf(after, c.key), c.stored);
      // Leaves the key's own line out on both sides, since it may have been changed, moved or
      // removed; the rest must be equal line by line.
      EXPECT_EQ(LinesWithout(after, c.key), LinesWithout(before, c.key));
   }
   /* The query reads back what the setters stored. */
   RunResult r = Tolvik({chipset_, "Chipset", "query", "-f", "json"});
   std::string json = ParseBack("json", r.out);
   // The last memory and CPU cases removed their keys, so the defaults 32 and 1 come back, while
   // the last thread case stored 2. The comma in the searched text ends the number, so that 32
   // does not match 320.
   EXPECT_NE(json.find("\"memorySize\": 32,"), std::string::npos) << json;
   EXPECT_NE(json.find("\"vcpuCount\": 1,"), std::string::npos) << json;
   EXPECT_NE(json.find("\"simultaneousThreads\": 2,"), std::string::npos) << json;
}

TEST_F(VmCommandTest, RefusedValuesPrintTheMessageAndLeaveTheFile)
{
   struct Case {
      std::string command;
      std::string value;
      std::string message;
   };
   // 4095 is just below the 4096 that the setter test stores, so it is not refused for being too
   // large.
   const Case cases[] = {
      {"SetMemSize", "4095", "Memory (RAM) size (4095) is invalid."},
      {"SetMemSize", "0", "Memory (RAM) size (0) is invalid."},
      {"SetVCpuCount", "0", "Number of virtual CPUs (0) is invalid."},
      {"SetVCpuCount", "2049", "Number of virtual CPUs (2049) is invalid."},
      {"SetSimultaneousThreads", "3", "SMT (3) is invalid."},
      {"SetCoresPerSocket", "-1", "Cores-per-socket attribute (-1) is invalid."},
   };
   std::string before = ReadFile(chipset_);
   struct stat st0 = {};
   // Taken before the refused runs, to be compared with the file's state after all of them.
   ASSERT_EQ(stat(chipset_.c_str(), &st0), 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command + " " + c.value);
      RunResult r = Tolvik({chipset_, "Chipset", c.command, c.value});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "tolvik: " + c.message + "\n See 'tolvik Chipset " + c.command + " --help'.\n");
   }
   struct stat st1 = {};
   ASSERT_EQ(stat(chipset_.c_str(), &st1), 0);
   EXPECT_EQ(ReadFile(chipset_), before);
   // Equal contents alone would not show a file written again with the same bytes. A new inode
   // would reveal a replaced file, a changed modification time one written in place.
   EXPECT_EQ(st1.st_ino, st0.st_ino);
   EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
}

TEST_F(VmCommandTest, MissingArgumentsAreRefusedBeforeTheVmIsOpened)
{
   RunResult r = Tolvik({chipset_, "Chipset", "SetMemSize"});
   EXPECT_EQ(r.status, 255);
   // The hint follows on the same line here, whereas a refused value puts it on a line of its own.
   EXPECT_EQ(r.err, "tolvik: SetMemSize is missing required argument: \"<size>\". See 'tolvik "
                    "Chipset SetMemSize --help'.\n");
   RunResult entry = Tolvik({params_, "ConfigParams", "SetEntry", "memsize"});
   EXPECT_EQ(entry.status, 255);
   EXPECT_EQ(entry.err, "tolvik: SetEntry is missing required argument: \"<value>\". See "
                        "'tolvik ConfigParams SetEntry --help'.\n");
}

TEST_F(VmCommandTest, ConfigParamsQueryListsEveryEntryAsAString)
{
   // The expected text is worked out from the copy itself, so it follows the fixture. Each value
   // stays a string, even one that looks like a number.
   std::vector<std::pair<std::string, std::string>> entries = Entries(ReadFile(params_));
   std::string expected = JsonOfStrings(entries);
   for (const std::string format : {"yaml", "toml", "json"}) {
      SCOPED_TRACE(format);
      RunResult r = Tolvik({params_, "ConfigParams", "query", "-f", format});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ParseBack(format, r.out), expected) << r.out;
   }
}

TEST_F(VmCommandTest, ConfigParamsSetEntrySetsOneEntry)
{
   std::string before = ReadFile(params_);
   RunResult set = Tolvik({params_, "ConfigParams", "SetEntry", "sched.mem.min", "512"});
   EXPECT_EQ(set.status, 0) << set.err;
   EXPECT_EQ(set.out, "");
   std::string after = ReadFile(params_);
   EXPECT_EQ(ValueOf(after, "sched.mem.min"), "512");
   // Compared with all lines of the old file, which also proves that the entry was not there
   // before and that exactly one line was added.
   EXPECT_EQ(LinesWithout(after, "sched.mem.min"), Lines(before));

   // Module and command are given in lower case here and must still be found.
   RunResult change = Tolvik({params_, "configparams", "setentry", "memsize", "2048"});
   EXPECT_EQ(change.status, 0) << change.err;
   std::string changed = ReadFile(params_);
   EXPECT_EQ(ValueOf(changed, "memsize"), "2048");
   // The base is the file after the first change, so this run must also keep the entry which that
   // one added.
   EXPECT_EQ(LinesWithout(changed, "memsize"), LinesWithout(after, "memsize"));

   RunResult query = Tolvik({params_, "ConfigParams", "query"});
   std::string yaml = ParseBack("yaml", query.out);
   EXPECT_NE(yaml.find("\"memsize\": \"2048\""), std::string::npos) << query.out;
   EXPECT_NE(yaml.find("\"sched.mem.min\": \"512\""), std::string::npos) << query.out;
}

/* Setting a key the file holds removes its entry and stores it again: it
 * moves to the end, under the name as given, the same value too; every
 * other line stays as it was. */
TEST_F(VmCommandTest, ConfigParamsSetEntryStoresTheEntryAgainAtTheEnd)
{
   // The entry to be changed is written between head and tail, so that any move shows when whole
   // files are compared.
   const std::string head = ".encoding = \"UTF-8\"\n"
                            "config.version = \"8\"\n"
                            "virtualHW.version = \"19\"\n"
                            "# Memory of the guest, in MiB: keep it a multiple of 4\n";
   const std::string tail = "\n"
                            "# The name shown in the library\n"
                            "displayName = \"commented\"\n";
   std::string vm =
      dir_.Write("commented.tqx", head + "memsize = \"1024\"\n" + tail + "numvcpus = \"2\"\n");

   RunResult set = Tolvik({vm, "ConfigParams", "SetEntry", "memsize", "2048"});
   EXPECT_EQ(set.status, 0) << set.err;
   // The memsize line has left its place between head and tail and now follows numvcpus; the
   // comment above it stays behind.
   EXPECT_EQ(ReadFile(vm), head + tail + "numvcpus = \"2\"\nmemsize = \"2048\"\n");

   /* The name in another case is the same entry, stored under the new name. */
   RunResult other = Tolvik({vm, "ConfigParams", "SetEntry", "MemSize", "0x1000"});
   EXPECT_EQ(other.status, 0) << other.err;
   // The value is kept as the text given, 0x1000, and not turned into a decimal number.
   EXPECT_EQ(ReadFile(vm), head + tail + "numvcpus = \"2\"\nMemSize = \"0x1000\"\n");

   /* The value it has already: stored again all the same. */
   RunResult same = Tolvik({vm, "ConfigParams", "SetEntry", "numvcpus", "2"});
   EXPECT_EQ(same.status, 0) << same.err;
   // Only the order changes: numvcpus moves behind MemSize with the same value.
   EXPECT_EQ(ReadFile(vm), head + tail + "MemSize = \"0x1000\"\nnumvcpus = \"2\"\n");

   /* An empty value removes the entry. */
   RunResult removed = Tolvik({vm, "ConfigParams", "SetEntry", "memsize", ""});
   EXPECT_EQ(removed.status, 0) << removed.err;
   // The name memsize removes the entry stored as MemSize, since case does not count here either.
   EXPECT_EQ(ReadFile(vm), head + tail + "numvcpus = \"2\"\n");
}

TEST_F(VmCommandTest, ConfigParamsSetEntryRefusesANameThatIsNotOneEntryName)
{
   std::string before = ReadFile(params_);
   // Each name holds a character that has a meaning of its own in a line of the file: a newline, a
   // blank, an equals sign or a number sign. The first would otherwise bring a second line with
   // it.
   for (const std::string name : {"evil\nmemsize", "two words", "a=b", "x#y"}) {
      SCOPED_TRACE(name);
      RunResult r = Tolvik({params_, "ConfigParams", "SetEntry", name, "4"});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "tolvik: The operation failed due to invalid arguments.\n See 'tolvik "
                       "ConfigParams SetEntry --help'.\n");
   }
   EXPECT_EQ(ReadFile(params_), before);
}

TEST_F(VmCommandTest, MissingOrCorruptedConfigurations)
{
   std::string missing = dir_.path() + "/missing.tqx";
   RunResult gone = Tolvik({missing, "Chipset", "query"});
   EXPECT_EQ(gone.status, 255);
   EXPECT_EQ(gone.out, "");
   // The hint names no module here, unlike the errors below that come from opening a file that
   // exists.
   EXPECT_EQ(gone.err, "tolvik: TQX : '" + missing + "' does not exist! See 'tolvik --help'.\n");

   struct Case {
      std::string name;
      std::string content;
      std::string message;
   };
   // The first file has well-formed entries but neither version entry, the second has nothing at
   // all; both get the same message.
   const Case cases[] = {
      {"noversions.tqx", "displayName = \"x\"\nmemsize = \"64\"\n",
       "The configuration file of the virtual machine is corrupted."},
      {"empty.tqx", "", "The configuration file of the virtual machine is corrupted."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string vm = dir_.Write(c.name, c.content);
      // A setter rather than a query, so that the comparison of the file below also shows that
      // nothing is written when opening fails.
      RunResult r = Tolvik({vm, "Chipset", "SetMemSize", "64"});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tolvik: " + c.message + "\n See 'tolvik Chipset SetMemSize --help'.\n");
      EXPECT_EQ(ReadFile(vm), c.content);
   }

   // Both version entries are present, so it is the third line, which has no equals sign, that
   // makes this file fail, and with another message than the cases above.
   std::string garbled = "config.version = \"8\"\nvirtualHW.version = \"19\"\nthis line is no entry\n";
   std::string vm = dir_.Write("garbled.tqx", garbled);
   RunResult r = Tolvik({vm, "Chipset", "SetMemSize", "64"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "");
   EXPECT_NE(r.err.find("Unable to load configuration file '" + vm + "'."), std::string::npos)
      << r.err;
   EXPECT_EQ(ReadFile(vm), garbled);
}

/* The text of every log file of the runs so far. */
std::string Logs(const std::string &tmpDir)
{
   std::string logs;
   // Searches all levels, so the tests need not know in which subdirectory the logs are put. The
   // order of the files is unspecified; callers should only search the result for text.
   for (const auto &dir : std::filesystem::recursive_directory_iterator(tmpDir)) {
      std::string name = dir.path().filename().string();
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // test for the prefix.
      if (name.rfind("norvane-tolvik-", 0) == 0 && dir.path().extension() == ".log") {
         logs += ReadFile(dir.path().string());
      }
   }
   return logs;
}

TEST_F(VmCommandTest, TheRunIsLoggedUnderTheTemporaryDirectory)
{
   RunResult r = Tolvik({chipset_, "Chipset", "SetMemSize", "2048"});
   ASSERT_EQ(r.status, 0) << r.err;
   // The temporary directory belongs to this test alone, so the text found can only come from the
   // run above.
   std::string log = Logs(env_.TmpDir());
   EXPECT_NE(log.find("Prepare ZestroOffline_Init"), std::string::npos) << log;
   EXPECT_NE(log.find("Prepare ZestroOffline_ChipsetSetMemSize"), std::string::npos) << log;
   EXPECT_NE(log.find("ReportDone(success=1)"), std::string::npos) << log;
}

/* A run keeps the log files of the 30 latest earlier runs whose processes
 * are gone, deleting older ones, and never one of a process that lives. */
TEST_F(VmCommandTest, ARunKeepsTheLogsOfTheLastThirtyRuns)
{
   // This run is there to make tolvik create its log directory, which the loop below then finds
   // from the log file's parent.
   ASSERT_EQ(Tolvik({chipset_, "Chipset", "query"}).status, 0);
   std::string dir;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(env_.TmpDir())) {
      if (entry.path().filename().string().rfind("norvane-tolvik-", 0) == 0) {
         dir = entry.path().parent_path().string();
      }
   }
   ASSERT_FALSE(dir.empty());
   // Clears the log of that first run, so that the count at the end starts from an empty
   // directory.
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove(entry.path());
   }
   /* Process ids above the kernel's limit never exist; init always does. */
   const auto write = [](const std::string &path) { std::ofstream(path) << "old\n"; };
   std::vector<std::string> old;
   // Three more than the 30 that are kept, so exactly the three oldest must go.
   for (int i = 0; i < 33; i++) {
      std::string path = dir + "/norvane-tolvik-" + std::to_string(4194400 + i) + ".log";
      write(path);
      // Access and modification time rise with i, from 1000000 to 1003200 seconds, so file 0 is
      // the oldest and the order does not depend on how fast the files were written.
      struct timespec times[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      old.push_back(path);
   }
   std::string live = dir + "/norvane-tolvik-1.log";
   write(live);

   ASSERT_EQ(Tolvik({chipset_, "Chipset", "query"}).status, 0);
   for (int i = 0; i < 33; i++) {
      // Files 0, 1 and 2 must be gone, and 3 to 32, which are 30 files, must remain.
      EXPECT_EQ(std::filesystem::exists(old[i]), i >= 3) << old[i];
   }
   EXPECT_TRUE(std::filesystem::exists(live));
   size_t logs = 0;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      // The comparison counts as 1 or 0, so only names with the prefix are added.
      logs += entry.path().filename().string().rfind("norvane-tolvik-", 0) == 0;
   }
   EXPECT_EQ(logs, 30u + 1 + 1);   /* the kept ones, the live one, this run's */
}

/* Without key safes the password cannot become a key ring: the run says so
 * in the log, goes on without key material, and the configuration stays
 * closed.  The password itself is never written anywhere. */
TEST_F(VmCommandTest, AnEncryptedVmWithoutItsKeys)
{
   std::string vm = dir_.Write("enc.tqx", ".encoding = \"UTF-8\"\nencryption.keySafe = \"safe\"\n"
                                          "encryption.data = \"AAAA\"\n");
   std::string before = ReadFile(vm);
   // Calls RunProgram directly because Tolvik() gives the child an empty standard input, and here
   // the password has to come in as a line on it.
   RunResult r = RunProgram(TOLVIK_PATH, {vm, "Chipset", "query"}, "pass-phrase-42\n",
                            env_.Settings());
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "");
   EXPECT_NE(r.err.find("Missing decryption key for configuration file '" + vm + "'."),
             std::string::npos)
      << r.err;
   std::string log = Logs(env_.TmpDir());
   // Shows that the password was read and tried: the key ring fails first, and the next message
   // says that the run goes on without it.
   EXPECT_NE(log.find("EncryptionKeyCache::VerifyAndSetKeys: Failed to get cipher name: "),
             std::string::npos)
      << log;
   EXPECT_NE(log.find("tolvik: wasn't able to setup the password keyring. Will try connecting "
                      "unencrypted."),
             std::string::npos);
   // Here the text must not be found, unlike in the checks above.
   EXPECT_EQ(log.find("pass-phrase-42"), std::string::npos);
   EXPECT_EQ(ReadFile(vm), before);
}

} // namespace
