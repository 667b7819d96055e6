// Disk descriptor texts: the line readers, the parser, both layouts, the
// encodings, and round trips judged by an independent reader/writer
// (descriptorRef.py).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "unicode/unicodeBase.h"

namespace {

// Drives descriptor texts through the library in both directions and compares the results with
// literals, fixtures and a Python reference. A text reaches DescriptorOpenGetLine through a line
// source, either a cursor over memory or a reader over an open object handle, and fills a
// Descriptor; DescriptorComposeNormal turns that record back into text. DescriptorComposeNewLink
// is tested apart, as it writes from a plain parameter struct instead of a parsed record. Failures
// are judged by the error code together with the captured log. A test owns its Descriptor and
// releases it with DescriptorFree, after closing an object handle it opened in it.
const std::string kData = std::string(NORVANE_TEST_DATA) + "/data/";
const std::string kRef = std::string(NORVANE_TEST_DATA) + "/descriptorRef.py";

class DescriptorTest : public disklibtest::LoggedDiskLibTest {
protected:

   // Matches a fragment anywhere in a captured message, so callers can leave out prefixes and
   // variable parts. Messages pile up during a test; a loop that must tie a message to one case
   // has to clear cap_.lines first, as ParserTable does.
   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

};

// The zeroed record stands for a descriptor with nothing read yet: no database, no extents, no
// strings. Strings and arrays that tests put in it come from strdup and calloc, like the ones
// here, because DescriptorFree later gets the whole record. Without a fileName the parser has no
// own name to put into an extent.
Descriptor *NewDescriptor(const char *fileName = nullptr)
{
   Descriptor *d = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
   d->fileName = fileName != nullptr ? strdup(fileName) : nullptr;
   return d;
}

// The text is read as a C string, so a NUL inside it ends the input even when the std::string is
// longer. By default there is no key ring and no flag, which means that a text with valid
// encryption keys fails with DISKLIBERR_NEEDKEY; pass DISKLIB_OPEN_NOIO to read such a text
// without its key.
DiskLibError ParseText(const std::string &text, Descriptor *d, KeySafeUserRing *ring = nullptr,
                       uint32_t flags = 0)
{
   // The reader state is just this pointer. Its address is passed on so that the line function can
   // advance it from call to call.
   const char *cursor = text.c_str();
   return DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, d, flags, ring, nullptr);
}

// Without err a failure to compose fails the test here; with err the code is handed back for the
// caller to judge. Composing can change the record, for instance its encoding, so a test that
// looks at the fields afterwards sees the updated ones.
std::string Compose(Descriptor *d, DiskLibError *err = nullptr)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   DiskLibError e = DescriptorComposeNormal(d, &buf);
   if (err != nullptr) {
      *err = e;
   } else {
      EXPECT_EQ(e, 0u) << DiskLib_Err2String(e);
   }
   // The length is used instead of a terminator, so a stray NUL in the output stays visible to the
   // tests. An empty buffer may have a null data pointer, from which a std::string must not be
   // built.
   std::string out(buf.data != nullptr ? buf.data : "", buf.length);
   DynBuf_Destroy(&buf);
   return out;
}

// Gives the text the reference script composes for the file at path. The exit status is checked on
// its own, so a script that could not run is reported as such and not just as a text mismatch. The
// optional name is passed when the record under test was given a file name too.
std::string RefNormal(const std::string &path, const std::string &name = "")
{
   int status = 0;
   std::string out = testsupport::RunShell("python3 '" + kRef + "' normal '" + path + "' " + name, &status);
   EXPECT_EQ(status, 0) << path;
   return out;
}

// Each returned line is a heap string that the caller frees. At the end of the text the reader
// must set the pointer to null; otherwise the last line, already freed here, would still be in it.
std::vector<std::string> BufferLines(const std::string &text)
{
   std::vector<std::string> lines;
   const char *cursor = text.c_str();
   char *line = nullptr;
   while (DescriptorBufferGetLine(&cursor, &line) == DESC_LINE_MORE) {
      lines.push_back(line);
      free(line);
   }
   EXPECT_EQ(line, nullptr);
   return lines;
}

// Together kHead, kExtent and kDdb make a small text that parses without error, and the cases
// below splice lines between them. The encoding line in kDdb matters: without it the parser
// records the process's current encoding, and the result would depend on the environment.
const std::string kHead = "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
                          "createType=\"monolithicFlat\"\n";
const std::string kExtent = "RW 100 FLAT \"a-flat.tqdk\" 0\n";
const std::string kDdb = "ddb.encoding = \"UTF-8\"\n";

/* ---- line readers ---- */

TEST(DescriptorLines, TerminatorsNulAndLongLines)
{
   // CR, LF and CRLF each end one line, and the last line needs no terminator. In "\r\r\n" below,
   // the first CR ends a line alone and the second pairs with the LF, which gives two empty lines
   // and not three.
   EXPECT_EQ(BufferLines("a\rb\nc\r\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
   EXPECT_EQ(BufferLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
   EXPECT_EQ(BufferLines("\r\r\n"), (std::vector<std::string>{"", ""}));
   // The explicit length keeps the NUL and what follows it in the string; the reader must stop at
   // the NUL and still deliver the "b" before it.
   EXPECT_EQ(BufferLines(std::string("a\nb\0c\n", 6)), (std::vector<std::string>{"a", "b"}));
   EXPECT_EQ(BufferLines(""), std::vector<std::string>{});
   // A line longer than 8192 characters is not refused by the reader but handed out in pieces:
   // 10000 gives 8192 and then 1808. The parser sees these as separate lines.
   std::vector<std::string> l = BufferLines(std::string(10000, 'x') + "\ny");
   ASSERT_EQ(l.size(), 3u);
   EXPECT_EQ(l[0].size(), 8192u);
   EXPECT_EQ(l[1].size(), 1808u);
   EXPECT_EQ(l[2], "y");
}

// The long lines put their CRLF across two reads. 16383 characters come out as 8192 + 8191, and
// 65535 as seven times 8192 plus 8191; a reader that forgot the pending CR would add an empty line
// before the "b".
TEST_F(DescriptorTest, TheObjectReaderSplitsAcrossFillsAndStopsAtTheArea)
{
   // A "\r" as the last byte of a 16 KiB and of a 64 KiB read, its "\n" the
   // first byte of the next.
   std::string text = std::string(16383, 'a') + "\r\nb\r";
   std::string wide = std::string(65535, 'a') + "\r\nb\r";
   // The area starts behind 512 foreign bytes. With size 80 the "z" lies inside the area but
   // behind NULs, so it must not be read. With size 5 the area is cut to "x=1\ny", which gives
   // lengths 3 and 1. Offset 0 and size 0, as used for the other two files, read the whole object.
   std::string area = std::string(512, 'p') + "x=1\ny=2\n" + std::string(64, '\0') + "z\n";
   filetest::WriteAll(Path("f.tqdk"), text);
   filetest::WriteAll(Path("w.tqdk"), wide);
   filetest::WriteAll(Path("e.tqdk"), area);
   struct Case {
      const char *file;
      uint64_t offset;
      uint64_t size;
      std::vector<size_t> lengths;
   } cases[] = {
      {"f.tqdk", 0, 0, {8192, 8191, 1}},
      {"w.tqdk", 0, 0, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8191, 1}},
      {"e.tqdk", 512, 80, {3, 3}},
      {"e.tqdk", 512, 5, {3, 1}},
   };
   for (const Case &c : cases) {
      Descriptor *d = NewDescriptor();
      ObjLibObjParams p = {};
      std::string path = Path(c.file);
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      ASSERT_EQ(ObjLib_Open(&p, &d->objHandle), 0u);
      DescriptorLineReader *r = DescriptorAllocGetLine(d, c.offset, c.size);
      std::vector<size_t> got;
      char *line = nullptr;
      int state;
      while ((state = DescriptorGetLine(r, &line)) == DESC_LINE_MORE) {
         got.push_back(strlen(line));
         free(line);
      }
      EXPECT_EQ(state, DESC_LINE_END);
      // Asking again after the end must give the end again, not an error or old data.
      EXPECT_EQ(DescriptorGetLine(r, &line), DESC_LINE_END);
      EXPECT_EQ(got, c.lengths) << c.file << " " << c.offset << " " << c.size;
      DescriptorFreeGetLine(r);
      // The handle lives inside the record, so it has to be closed before the record is freed.
      ObjLib_Close(&d->objHandle);
      DescriptorFree(d);
   }
}

TEST_F(DescriptorTest, AnEmbeddedTextIsReadFromItsAreaAndNamedSoWhenBad)
{
   std::string good = kHead + kExtent + kDdb;
   std::string bad = kHead + "oops\n" + kExtent;
   for (const std::string *text : {&good, &bad}) {
      std::string area = *text + std::string(1024 - text->size(), '\0');
      // The 'G' bytes before the area and the extent line after it are bait. Had the reader
      // started too early the parse would fail, and had it run past the area the composed text
      // would hold a second extent.
      filetest::WriteAll(Path("s.tqdk"), std::string(512, 'G') + area + "RW 1 ZERO\n");
      Descriptor *d = NewDescriptor();
      // A record with an embedded area is reported as an "embedded descriptor file", which the bad
      // text checks through the log. The reader itself gets the area through its own arguments, so
      // both places have to be filled.
      d->embeddedOffset = 512;
      d->embeddedSize = area.size();
      ObjLibObjParams p = {};
      std::string path = Path("s.tqdk");
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      ASSERT_EQ(ObjLib_Open(&p, &d->objHandle), 0u);
      DescriptorLineReader *r = DescriptorAllocGetLine(d, d->embeddedOffset, d->embeddedSize);
      DiskLibError err = DescriptorOpenGetLine(DescriptorGetLine, r, d, 0, nullptr, nullptr);
      DescriptorFreeGetLine(r);
      ObjLib_Close(&d->objHandle);
      if (text == &good) {
         EXPECT_EQ(err, 0u);
         // The composer puts in the section headings and blank lines itself; the input had none of
         // them. The NUL padding of the area does not come back.
         EXPECT_EQ(Compose(d), kHead + "\n# Extent description\n" + kExtent + std::string(
                                  "\n# The Disk Data Base \n#DDB\n\n") + kDdb);
      } else {
         EXPECT_EQ(err, (DiskLibError)DISKLIBERR_INVALIDDISK);
         EXPECT_TRUE(Logged("DISKLIB-DSCPTR:DescriptorOpenGetLine: Failed to parse embedded "
                            "descriptor file in normal mode: Wrong line format.\n"));
      }
      DescriptorFree(d);
   }
}

/* ---- the parser ---- */

struct ParseCase {
   const char *what;
   std::string text;
   uint32_t code;                       // DISKLIB_ERROR_CODE of the result
   const char *logged;                  // a line the parse logs, or nullptr
   std::function<void(const Descriptor *)> check;
};

// Cases differ from a good text in one respect, so that the code and message can be put down to
// it. Two need the numbers: the text of "10,000 characters" has a line longer than the reader's
// 8192, so its first piece lacks the closing quote; and 133143986176 sectors are exactly 62 TiB,
// so that extent is allowed and the one sector after it tips the sum.
TEST_F(DescriptorTest, ParserTable)
{
   const ParseCase cases[] = {
      {"lower-case access and kind", kHead + "rw 100 sparse \"a.tqdk\"\n" + kDdb, 0, nullptr,
       [](const Descriptor *d) {
          // A fatal assertion, because the next lines index extents[0]. It leaves only this
          // lambda; the loop below still frees the record.
          ASSERT_EQ(d->numExtents, 1);
          EXPECT_EQ(d->extents[0].access, DESC_ACCESS_RW);
          EXPECT_EQ(d->extents[0].kind, (uint32_t)DESC_EXTENT_SPARSE);
          EXPECT_EQ(d->extents[0].size, 100u);
          EXPECT_STREQ(d->extents[0].text, "\"a.tqdk\"");
       }},
      {"extent text keeps its trailing blanks", kHead + "RW 100\tFLAT \t\"a.tqdk\" 0  \n" + kDdb,
       0, nullptr, [](const Descriptor *d) { EXPECT_STREQ(d->extents[0].text, "\"a.tqdk\" 0  "); }},
      {"blank then #", kHead + " # not a comment\n" + kExtent + kDdb, DISKLIBERR_INVALIDDISK,
       "Failed to parse descriptor file in normal mode: Wrong line format.", nullptr},
      {"unknown kind without =", kHead + "RW 100 NBD \"a\"\n" + kExtent, DISKLIBERR_INVALIDDISK,
       "Wrong line format.", nullptr},
      {"quoted value loses trailing blanks", kHead + kExtent + "ddb.a = \"x y  \"  \n" +
                                                "ddb.b =  'q\"r' \nddb.c = plain \t\n" + kDdb,
       0, nullptr,
       [](const Descriptor *d) {
          // Blanks before the closing quote are dropped along with those after it. A value in
          // single quotes may hold a double quote, and a bare value ends before its trailing
          // blanks.
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "a")), "x y");
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "b")), "q\"r");
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "c")), "plain");
       }},
      {"missing closing quote", kHead + kExtent + "ddb.a = \"x\n", DISKLIBERR_INVALIDDISK,
       "Wrong line format.", nullptr},
      {"version 0", "version=0\n" + kExtent, DISKLIBERR_INVALIDDISK, "Invalid version string.",
       nullptr},
      {"version 8", "version=8\n" + kExtent, DISKLIBERR_UNSUPPORTEDDISKVERSION,
       "Descriptor version too new.", nullptr},
      {"second version", "version=1\nversion=2\n" + kExtent, DISKLIBERR_INVALIDDISK,
       "Multiple descriptor versions specified.", nullptr},
      {"second CID", kHead + "CID=2\n" + kExtent, DISKLIBERR_INVALIDDISK,
       "Multiple CIDs specified.", nullptr},
      {"bad parent CID", "parentCID=zz\n" + kExtent, DISKLIBERR_INVALIDDISK, "parent CID invalid",
       nullptr},
      {"unknown createType", "createType=\"sparse\"\n" + kExtent, DISKLIBERR_INVALIDDISK,
       "DISKLIB-LIB_CREATE   : DiskLibStr2CreateType: Unknown disk create type 'sparse'\n",
       [](const Descriptor *d) { EXPECT_EQ(d->createType, 29u); }},
      {"second createType", kHead + "ddb.createType = \"custom\"\n" + kExtent,
       DISKLIBERR_INVALIDDISK, "Multiple create types specified.", nullptr},
      {"ddb.parentFileName is the hint", kHead + kExtent + "ddb.parentFileName = \"p.tqdk\"\n" + kDdb,
       0, nullptr,
       [](const Descriptor *d) {
          EXPECT_STREQ(d->parentHint, "p.tqdk");
          // A hint found under the ddb. prefix ends up in parentHint like one from the header, and
          // the record is marked as changed by it.
          EXPECT_TRUE(d->changed);
       }},
      {"second hint", kHead + "parentFileNameHint=\"a\"\nddb.parentFileName = \"b\"\n" + kExtent,
       DISKLIBERR_INVALIDDISK, "Multiple parents specified.", nullptr},
      {"ddb.sidecars refused", kHead + kExtent + "ddb.sidecars = \"x\"\n", DISKLIBERR_INVALIDDISK,
       "DISKLIB-DSCPTR: DescriptorOpenGetLine: Unsupported ddb entry. ID='ddb.sidecars' Val='x'\n",
       nullptr},
      {"ddb.IOFilters refused", kHead + kExtent + "ddb.IOFilters = \"x\"\n",
       DISKLIBERR_INVALIDDISK, "Unsupported ddb entry.", nullptr},
      {"adapterType stored, unknown key ignored",
       kHead + kExtent + "ddb.adapterType = \"lsilogic\"\nfancy = \"on\"\n" + kDdb, 0,
       "DISKLIB-DSCPTR: DescriptorOpenGetLine: Unrecognized ddb entry. ID='fancy' Val='on'\n",
       [](const Descriptor *d) {
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "adapterType")), "lsilogic");
          // Take shows a null result as "(null)". The unknown key is logged and dropped without
          // failing the parse, and it does not slip into the database.
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "fancy")), "(null)");
       }},
      {"a later changeTrackPath wins", kHead + "changeTrackPath=\"a\"\nchangeTrackPath=\"b\"\n" +
                                          kExtent + kDdb,
       0, nullptr, [](const Descriptor *d) { EXPECT_STREQ(d->changeTrackPath, "b"); }},
      {"bad encoding", kHead + "encoding=\"klingon\"\n" + kExtent, DISKLIBERR_ENCODING,
       "Invalid encoding tag value in descriptor file.", nullptr},
      {"bad ddb encoding", kHead + kExtent + "ddb.encoding = \"klingon\"\n", DISKLIBERR_ENCODING,
       "DISKLIB-DSCPTR: DescriptorOpenGetLine: Invalid encoding tag in DDB.\n", nullptr},
      // A descriptor's strings end in one NUL byte, never in a 2- or 4-byte one.
      {"a UTF-16 text encoding", kHead + "encoding=\"UTF-16LE\"\n" + kExtent,
       DISKLIBERR_ENCODING, "Invalid encoding tag value in descriptor file.", nullptr},
      {"a UTF-32 ddb encoding", kHead + kExtent + "ddb.encoding = \"UTF-32BE\"\n",
       DISKLIBERR_ENCODING, "Invalid encoding tag in DDB.", nullptr},
      {"unparsable keyID leaves 0", kHead + "keyID=nope\n" + kExtent + kDdb, 0, nullptr,
       [](const Descriptor *d) { EXPECT_EQ(d->keyId, 0u); }},
      {"bad encryption keys", kHead + "encryptionKeys=\"garbage\"\n" + kExtent,
       DISKLIBERR_KEYSAFE, "Error parsing encryption keys.", nullptr},
      {"10,000 characters", kHead + kExtent + "ddb.long = \"" + std::string(9980, 'v') + "\"\n",
       DISKLIBERR_INVALIDDISK, "Wrong line format.", nullptr},
      {"no extent", kHead + kDdb, DISKLIBERR_INVALIDDISK, "Descriptor file contains no extents.",
       nullptr},
      {"a NUL ends the text", std::string(kHead + kExtent + kDdb + std::string(1, '\0') + "junk"),
       0, nullptr, [](const Descriptor *d) { EXPECT_EQ(d->numExtents, 1); }},
      {"CR, LF and CRLF", "version=1\rCID=a\nparentCID=b\r\ncreateType=\"custom\"\r\n" + kExtent,
       0, nullptr,
       [](const Descriptor *d) {
          // Content IDs are read as hexadecimal, without a 0x prefix: "a" is 10 and "b" is 11. The
          // lone CR after the version line must end it, or this CID would be lost.
          EXPECT_EQ(d->cid, 0xau);
          EXPECT_EQ(d->parentCid, 0xbu);
       }},
      {"no encoding anywhere takes the process's", kHead + kExtent, 0, nullptr,
       [](const Descriptor *d) {
          // The expected name is computed at run time, since the process's encoding differs
          // between environments.
          EXPECT_EQ(filetest::Take(DDB_Get(d->ddb, "encoding")),
                    Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
       }},
      {"extent sizes past the largest disk", kHead + "RW 133143986176 ZERO\nRW 1 ZERO\n" + kDdb,
       DISKLIBERR_INVALIDDISK, "The extent sizes exceed the largest disk.", nullptr},
      {"a size that does not fit 64 bits", kHead + "RW 18446744073709551616 ZERO\n",
       DISKLIBERR_INVALIDDISK, "Wrong line format.", nullptr},
   };
   for (const ParseCase &c : cases) {
      SCOPED_TRACE(c.what);
      // Without this, a message from an earlier case could satisfy a later one, and the checks
      // that something was not logged would fail for the wrong reason.
      cap_.lines.clear();
      Descriptor *d = NewDescriptor();
      DiskLibError err = ParseText(c.text, d);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << DiskLib_Err2String(err);
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
      // The branches below pick cases by their name, so renaming an entry in the table changes
      // which log checks it gets.
      if (std::string(c.what) == "bad encryption keys") {
         // A key safe's text is never dumped, not even a bad one.
         EXPECT_FALSE(Logged("Invalid line:"));
         EXPECT_FALSE(Logged("garbage"));
      } else if (c.code != 0 && c.code != DISKLIBERR_ENCODING &&
                 std::string(c.what) != "no extent" &&
                 std::string(c.what) != "extent sizes past the largest disk") {
         // For the remaining failures the parser must also show the line it stopped at. The cases
         // left out above are the encoding errors, a text without extents and a sum of extent
         // sizes that is too large; for them no such line is demanded.
         EXPECT_TRUE(Logged("Invalid line:"));
      }
      if (c.check) {
         c.check(d);
      }
      DescriptorFree(d);
   }
}

// For monolithicSparse and streamOptimized the quoted name in the text is replaced by the last
// component of the record's own fileName, so a renamed disk still finds its data. A monolithicFlat
// text names a separate file, and its name must stay as written. The record therefore needs a
// fileName here, unlike in most other tests.
TEST_F(DescriptorTest, MonolithicKindsNameTheirOwnFile)
{
   for (const char *type : {"monolithicSparse", "streamOptimized", "monolithicFlat"}) {
      Descriptor *d = NewDescriptor("/vms/x/disk.tqdk");
      std::string text = std::string("version=1\ncreateType=\"") + type + "\"\n" +
                         "RW 100 SPARSE \"old-name.tqdk\"\nRW 5 ZERO\n" + kDdb;
      ASSERT_EQ(ParseText(text, d), 0u);
      EXPECT_STREQ(d->extents[0].text, strcmp(type, "monolithicFlat") == 0 ? "\"old-name.tqdk\""
                                                                           : "\"disk.tqdk\"");
      DescriptorFree(d);
   }
}

TEST_F(DescriptorTest, AReaderErrorFailsTheParse)
{
   struct Fake {
      int calls = 0;
   } fake;
   // The lambda captures nothing, which lets it convert to the plain function pointer the parser
   // takes; its state travels through the reader argument. Lines are heap copies, as from the real
   // readers.
   auto getLine = [](void *reader, char **line) -> int {
      Fake *f = static_cast<Fake *>(reader);
      const char *lines[] = {"version=1", "createType=\"custom\"", "RW 10 ZERO"};
      // Version, type and one extent are acceptable lines, so the failure has to come from the
      // error state and not from the content. Treating that state like the end of the text would
      // let a half-read descriptor pass.
      if (f->calls < 3) {
         *line = strdup(lines[f->calls++]);
         return DESC_LINE_MORE;
      }
      *line = nullptr;
      return DESC_LINE_ERROR;
   };
   Descriptor *d = NewDescriptor();
   EXPECT_EQ(DescriptorOpenGetLine(getLine, &fake, d, 0, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
   DescriptorFree(d);
}

// Hostile texts stay within bounded time and memory: the text is at most
// 16 MiB, the extents at most as many and as large as the largest disk a
// create can make (62 TiB in 2 GiB pieces).
TEST_F(DescriptorTest, OversizedTextsAndExtentsAreRefused)
{
   // A source that has no end, so the parse stops only if the parser enforces its own limits.
   // count tells how many lines it took before it did.
   struct Endless {
      std::string first;
      std::string repeat;
      uint64_t count = 0;
   };
   auto getLine = [](void *reader, char **line) -> int {
      Endless *e = static_cast<Endless *>(reader);
      *line = strdup(e->count++ == 0 ? e->first.c_str() : e->repeat.c_str());
      return DESC_LINE_MORE;
   };
   // The repeated extent has one sector, so the number of extents runs out long before their size
   // does. The comment and key lines are long but under 8192 characters, so it is the total text
   // that gets too large. The last two start with an oversized extent; 133143986177 is one sector
   // more than 62 TiB.
   struct Case {
      const char *name;
      std::string first;
      std::string repeat;
      const char *why;
   } cases[] = {
      {"endless extents", "version=1", "RW 1 ZERO", "Too many extents."},
      {"endless comments", "version=1", "#" + std::string(8000, 'c'),
       "Descriptor file too large."},
      {"endless keys", "version=1", "ddb.k = \"" + std::string(4000, 'v') + "\"",
       "Descriptor file too large."},
      {"2^64-1 sectors", "RW 18446744073709551615 ZERO", "#", "Invalid extent size."},
      {"past 62 TiB", "RW 133143986177 ZERO", "#", "Invalid extent size."},
   };
   for (const Case &c : cases) {
      Endless e{c.first, c.repeat};
      Descriptor *d = NewDescriptor();
      EXPECT_EQ(DescriptorOpenGetLine(getLine, &e, d, 0, nullptr, nullptr),
                (DiskLibError)DISKLIBERR_INVALIDDISK)
         << c.name;
      // The bound leaves room for the 31,744 extents that are allowed, while the 16 MiB limit is
      // reached much sooner: comment lines of 8001 characters get there after about 2,100.
      EXPECT_LT(e.count, 40000u) << c.name;
      EXPECT_TRUE(Logged(std::string("Failed to parse descriptor file in normal mode: ") +
                         c.why))
         << c.name;
      DescriptorFree(d);
   }
   // The largest disk itself still reads: 31,744 extents of 2 GiB.
   std::string text = "version=1\ncreateType=\"twoGbMaxExtentFlat\"\n";
   // 31,744 times 4194304 sectors is 133143986176, exactly the largest sum. This hits the limit on
   // the number and the limit on the size at once, so a comparison that is off by one in either
   // would fail here.
   for (int i = 0; i < 31744; i++) {
      text += "RW 4194304 FLAT \"f" + std::to_string(i) + ".tqdk\" 0\n";
   }
   Descriptor *d = NewDescriptor();
   EXPECT_EQ(ParseText(text, d), 0u);
   EXPECT_EQ(d->numExtents, 31744);
   DescriptorFree(d);
}

// The V2I kind is read as a third-party extent and written back under the word THIRDPARTY. The
// passphrase comes from the ring and is kept in the extent's passData, apart from its text, which
// is what keeps it from being composed.
TEST_F(DescriptorTest, ThirdPartyPassDataStaysOutOfTheText)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "s3cret-pass", "AES-256", nullptr), 0);
   Descriptor *d = NewDescriptor();
   ASSERT_EQ(ParseText(kHead + "RW 100 V2I \"img.tib\"\n" + kDdb, d, ring), 0u);
   ASSERT_EQ(d->numExtents, 1);
   EXPECT_EQ(d->extents[0].kind, (uint32_t)DESC_EXTENT_THIRDPARTY);
   EXPECT_STREQ(d->extents[0].text, "\"img.tib\"");
   EXPECT_STREQ(d->extents[0].passData, "s3cret-pass");
   std::string text = Compose(d);
   EXPECT_NE(text.find("RW 100 THIRDPARTY \"img.tib\"\n"), std::string::npos);
   EXPECT_EQ(text.find("s3cret"), std::string::npos);
   // The search is for the start of the passphrase, so a shortened copy in a log message is found
   // as well.
   for (const std::string &t : cap_.Texts()) {
      EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
   }
   DescriptorFree(d);
   KeySafeUserRing_Destroy(ring);
}

// The same exported key safe is read under three conditions: without I/O, for I/O without a key,
// and twice in one text. The ring that could open it is left out on purpose in each.
TEST_F(DescriptorTest, EncryptionKeysComeBackAndNeedTheirKeyForIO)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr), 0);
   const uint8_t material[32] = {1, 2, 3};
   KeySafe *safe = nullptr;
   ASSERT_EQ(KeySafe_Create(ring, material, sizeof material, &safe), 0);
   char *exported = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafe_Export(safe, &exported, &length), 0);
   std::string text = kHead + "keyID=00001234\nencryptionKeys=\"" + exported + "\"\n" + kExtent +
                      kDdb;
   Descriptor *d = NewDescriptor();
   // With DISKLIB_OPEN_NOIO the key safe is parsed and kept but need not be opened. Composing then
   // has to give back the exported text unchanged, or the disk would lose access to its key.
   ASSERT_EQ(ParseText(text, d, nullptr, DISKLIB_OPEN_NOIO), 0u);
   EXPECT_NE(d->dataKeySafe, nullptr);
   EXPECT_EQ(d->keyId, 0x1234u);
   std::string composed = Compose(d);
   EXPECT_NE(composed.find(std::string("keyID=00001234\nencryptionKeys=\"") + exported + "\"\n"),
             std::string::npos);
   // Guards against the terminator of the exported string being copied into the text. A NUL there
   // would end the descriptor for the next reader.
   EXPECT_EQ(composed.find('\0'), std::string::npos);
   DescriptorFree(d);

   d = NewDescriptor();
   // Without the flag the disk is meant for I/O, so the missing key is an error of its own and not
   // an invalid disk.
   EXPECT_EQ(ParseText(text, d), (DiskLibError)DISKLIBERR_NEEDKEY);
   EXPECT_TRUE(Logged("Encryption key not available."));
   DescriptorFree(d);

   d = NewDescriptor();
   // The second value is not a key safe at all, yet the complaint is about the repetition. The
   // duplicate check thus comes before the value is parsed, and it is reported instead of the
   // missing key.
   EXPECT_EQ(ParseText(kHead + "encryptionKeys=\"" + exported + "\"\nencryptionKeys=\"x\"\n" +
                          kExtent, d),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
   EXPECT_TRUE(Logged("Multiple encryption keys specified."));
   DescriptorFree(d);
   free(exported);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
}

// Taking the last quote rather than the next one lets a name contain quotes itself. With a single
// quote the first and the last are the same character, so there is no name between them. On
// failure the output stays null, which EXPECT_STREQ accepts as equal to the null in the table.
TEST(DescriptorExtentName, BetweenTheFirstAndTheLastQuote)
{
   struct {
      const char *text;
      DiskLibError err;
      const char *name;
   } cases[] = {
      {"\"a.tqdk\" 0", 0, "a.tqdk"},
      {"\"a \"b\" c.tqdk\" 12", 0, "a \"b\" c.tqdk"},
      {"\"\"", 0, ""},
      {"no quote", DISKLIBERR_INVALIDDISK, nullptr},
      {"\"one", DISKLIBERR_INVALIDDISK, nullptr},
   };
   for (const auto &c : cases) {
      char *name = nullptr;
      EXPECT_EQ(DescriptorExtractExtentName(c.text, &name), c.err) << c.text;
      EXPECT_STREQ(name, c.name);
      free(name);
   }
}

/* ---- composing ---- */

TEST_F(DescriptorTest, FixturesComeBackByteForByte)
{
   for (const char *name : {"monoSparse.tqdk", "twoGbFlat.tqdk", "child.tqdk", "win1252.tqdk",
                            "zeroAndReadOnly.tqdk"}) {
      SCOPED_TRACE(name);
      std::string path = kData + name;
      std::string original = filetest::ReadAll(path);
      // Over memory and over the object handle.
      for (int overHandle = 0; overHandle < 2; overHandle++) {
         Descriptor *d = NewDescriptor(path.c_str());
         DiskLibError err;
         if (overHandle) {
            ObjLibObjParams p = {};
            p.path = path.c_str();
            p.openFlags = FILEIO_ACCESS_READ;
            ASSERT_EQ(ObjLib_Open(&p, &d->objHandle), 0u);
            DescriptorLineReader *r = DescriptorAllocGetLine(d, 0, 0);
            err = DescriptorOpenGetLine(DescriptorGetLine, r, d, 0, nullptr, nullptr);
            DescriptorFreeGetLine(r);
            ObjLib_Close(&d->objHandle);
         } else {
            err = ParseText(original, d);
         }
         ASSERT_EQ(err, 0u) << DiskLib_Err2String(err);
         EXPECT_EQ(Compose(d), original);
         DescriptorFree(d);
      }
      // The reference is held to the same fixtures, so that later comparisons against it rest on
      // texts both sides agree on.
      EXPECT_EQ(RefNormal(path, path), original);
   }
}

TEST_F(DescriptorTest, AnUntidyTextComposesAsTheReferenceSays)
{
   // Mixes what the parser tolerates: CRLF, a line of blanks, keys and kinds in other letter case,
   // blanks around "=", tabs between fields, single quotes and a database out of order. Neither
   // side gets a file name, so both keep the extent names as written.
   std::string untidy =
      "# written by hand\r\n\t \r\nVERSION = 2\r\ncid=00000abc\r\nParentCID = ffffffff\r\n"
      "createtype = 'twoGbMaxExtentSparse'\r\n  parentFileNameHint = \"../base.tqdk\"  \r\n"
      "rdonly 200 flat \"b-f001.tqdk\" 0\r\nrw\t300\tsparse\t\"b-s002.tqdk\"\r\n"
      "noaccess 7 zero\r\n#DDB\r\nddb.zeta = \"last\"\r\nddb.Alpha =  first  \r\n"
      "ddb.encoding = \"utf-8\"\r\nddb.beta = \"x'y\"\r\n";
   filetest::WriteAll(Path("untidy.tqdk"), untidy);
   Descriptor *d = NewDescriptor();
   ASSERT_EQ(ParseText(untidy, d), 0u);
   std::string mine = Compose(d);
   EXPECT_EQ(mine, RefNormal(Path("untidy.tqdk")));
   // Shows the normal form: the entries are sorted, and a bare value is trimmed and gets quotes.
   EXPECT_NE(mine.find("ddb.Alpha = \"first\"\nddb.beta"), std::string::npos);
   DescriptorFree(d);
}

// A ZERO extent has no file and may go without text; the blank after the kind is written all the
// same. Turning the same extent into FLAT leaves a kind that needs a file name but has none, and
// composing has to refuse it instead of writing a line that cannot be parsed.
TEST_F(DescriptorTest, ComposingRefusesAnExtentWithoutTextAndWritesABareZero)
{
   Descriptor *d = NewDescriptor();
   ASSERT_EQ(ParseText(kHead + "RW 2048 ZERO\n" + kDdb, d), 0u);
   std::string text = Compose(d);
   EXPECT_NE(text.find("# Extent description\nRW 2048 ZERO \n"), std::string::npos);
   d->extents[0].kind = DESC_EXTENT_FLAT;
   DiskLibError err = 0;
   Compose(d, &err);
   EXPECT_EQ(err, (DiskLibError)DISKLIBERR_INVALIDDISK);
   DescriptorFree(d);
}

// For a raw device map the stored cylinder count is not kept but derived from the extent size:
// 16777216 sectors / (255 heads * 63 sectors) is 1044.3, written as 1044. In the last case heads
// are 0 and the sectors entry is missing, which counts as 0; dividing is impossible, so the old 9
// stays and a message is logged.
TEST_F(DescriptorTest, RawDeviceMapsRecomputeTheirCylinders)
{
   struct {
      const char *size;
      const char *ddb;
      const char *want;
   } cases[] = {
      {"16777216", "ddb.geometry.cylinders = \"1\"\nddb.geometry.heads = \"255\"\n"
                   "ddb.geometry.sectors = \"63\"\n",
       "ddb.geometry.cylinders = \"1044\"\n"},
      {"200000000", "ddb.geometry.cylinders = \"1\"\nddb.geometry.heads = \"1\"\n"
                    "ddb.geometry.sectors = \"1\"\n",
       "ddb.geometry.cylinders = \"2147483647\"\n"},
      {"16777216", "ddb.geometry.cylinders = \"9\"\nddb.geometry.heads = \"0\"\n",
       "ddb.geometry.cylinders = \"9\"\n"},
   };
   for (const auto &c : cases) {
      Descriptor *d = NewDescriptor();
      ASSERT_EQ(ParseText(kHead + "RW " + c.size + " DUNFSRDM \"r.tqdk\"\n" + c.ddb + kDdb, d),
                0u);
      EXPECT_NE(Compose(d).find(c.want), std::string::npos) << c.want;
      DescriptorFree(d);
   }
   EXPECT_TRUE(Logged("could not recompute geometry for RDM: heads=0, sectors=0.\n"));
}

/* ---- the new-link layout ---- */

struct NewLinkCase {
   const char *what;
   DescriptorNewLink link;
   int version;
};

// Describes a link to the reference script. The two optional strings are left out when null, so
// that absent and empty stay different.
std::string Json(const DescriptorNewLink &l)
{
   // Escapes quotes, backslashes and newlines, which is enough for the values used here. Extent
   // lines need it, as they hold quoted names and end in a newline; a case with other control
   // characters would need more.
   auto q = [](const std::string &s) {
      std::string o = "\"";
      for (char c : s) {
         if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
         } else if (c == '\n') {
            o += "\\n";
         } else {
            o += c;
         }
      }
      return o + "\"";
   };
   std::string j = "{\"createType\": " + q(DiskLib_CreateTypeName(l.createType)) +
                   ", \"encoding\": " + q(Unicode_EncodingEnumToName(l.encoding)) +
                   ", \"inHeader\": " + (l.encodingInHeader ? "true" : "false") +
                   ", \"dataKey\": " + (l.hasDataKey ? "true" : "false") +
                   ", \"objectStore\": " + (l.objectStore ? "true" : "false") +
                   ", \"objType\": " + std::to_string(l.descriptorObjType);
   if (l.changeTrackPath != nullptr) {
      j += ", \"changeTrackPath\": " + q(l.changeTrackPath);
   }
   if (l.encryptionLines != nullptr) {
      j += ", \"encryptionLines\": " + q(l.encryptionLines);
   }
   j += ", \"extents\": [";
   for (uint32_t i = 0; i < l.numExtents; i++) {
      j += std::string(i ? ", " : "") + "{\"access\": " +
           q(DescriptorAccessName(l.extents[i].access)) +
           ", \"size\": " + std::to_string(l.extents[i].size) +
           ", \"line\": " + q(l.extents[i].lineText) + "}";
   }
   return j + "]}";
}

TEST_F(DescriptorTest, NewLinkLayoutAsTheReferenceSays)
{
   // An extent line starts at the kind and brings its own newline; access and size are put in
   // front of it by the composer.
   const DescriptorNewLinkExtent one[] = {{DESC_ACCESS_RW, 8388608, "SPARSE \"new.tqdk\"\n"}};
   const DescriptorNewLinkExtent two[] = {{DESC_ACCESS_RW, 4192256, "FLAT \"n-f001.tqdk\" 0\n"},
                                          {DESC_ACCESS_RW, 2048, "FLAT \"n-f002.tqdk\" 0\n"}};
   const char *keys = "keyID=0000abcd\nencryptionKeys=\"type=key\"\n";
   // Features raise the version: 1 for a plain link, 2 with a data key, 3 with change tracking, 4
   // for the object store entry. The last entry also has a key and a tracking path and still gets
   // 7, so there the highest demand decides.
   const NewLinkCase cases[] = {
      {"plain", {nullptr, 2, STRING_ENCODING_UTF8, false, false, false, 0, nullptr, nullptr, 1,
                 one}, 1},
      {"data key", {nullptr, 2, STRING_ENCODING_UTF8, false, true, false, 0, nullptr, keys, 1,
                    one}, 2},
      {"change tracking", {nullptr, 8, STRING_ENCODING_UTF8, true, false, false, 0,
                           "n-ctk.tqdk", nullptr, 2, two}, 3},
      {"object store", {nullptr, 7, STRING_ENCODING_WINDOWS_1252, false, false, true, 1,
                        nullptr, nullptr, 2, two}, 4},
      {"xvol object", {nullptr, 2, STRING_ENCODING_WINDOWS_1252, true, true, true, 2,
                       "n-ctk.tqdk", keys, 1, one}, 7},
   };
   for (const NewLinkCase &c : cases) {
      SCOPED_TRACE(c.what);
      DynBuf buf;
      DynBuf_Init(&buf);
      // Preset so that a call which leaves the output unwritten fails the comparison below.
      StringEncoding used = -5;
      ASSERT_EQ(DescriptorComposeNewLink(&c.link, &buf, &used), 0u);
      std::string mine(buf.data, buf.length);
      DynBuf_Destroy(&buf);
      EXPECT_EQ(used, c.link.encoding);
      // rfind with position 0 can match only at the start of the text, so this checks the first
      // two lines and not just that they occur somewhere.
      EXPECT_EQ(mine.rfind("# Disk Descriptor file\nversion=" + std::to_string(c.version) +
                              "\n", 0),
                0u);
      // The encoding is stated in one place: in the header, or as a ddb entry when the header does
      // not carry it.
      EXPECT_EQ(mine.find("ddb.encoding") != std::string::npos, !c.link.encodingInHeader);
      filetest::WriteAll(Path("link.json"), Json(c.link));
      int status = 0;
      EXPECT_EQ(mine, testsupport::RunShell("python3 '" + kRef + "' newlink '" + Path("link.json") + "'", &status));
      EXPECT_EQ(status, 0);
      // The first text of a new link is a descriptor the parser takes.
      Descriptor *d = NewDescriptor();
      // The key lines of the table hold only a stub, which cannot be parsed as a key safe. For
      // these cases DISKLIBERR_KEYSAFE shows that the parser got as far as the keys; the others
      // must parse cleanly.
      EXPECT_EQ(DISKLIB_ERROR_CODE(ParseText(mine, d, nullptr, DISKLIB_OPEN_NOIO)),
                c.link.hasDataKey ? (uint32_t)DISKLIBERR_KEYSAFE : 0u);
      DescriptorFree(d);
   }
   // A link without extents would give a text that the parser refuses, so composing it fails
   // already.
   DescriptorNewLink none = {nullptr, 2, STRING_ENCODING_UTF8, false, false, false, 0, nullptr,
                             nullptr, 0, nullptr};
   DynBuf buf;
   DynBuf_Init(&buf);
   EXPECT_EQ(DescriptorComposeNewLink(&none, &buf, nullptr), (DiskLibError)DISKLIBERR_INVALIDDISK);
   EXPECT_TRUE(Logged("Failed to compose extent lines.\n"));
   DynBuf_Destroy(&buf);
}

/* ---- encodings ---- */

TEST_F(DescriptorTest, Windows1252ReadsAsUtf8AndUpgradesWhenItMust)
{
   std::string path = kData + "win1252.tqdk";
   Descriptor *d = NewDescriptor();
   ASSERT_EQ(ParseText(filetest::ReadAll(path), d), 0u);
   EXPECT_EQ(d->encoding, STRING_ENCODING_WINDOWS_1252);
   // Strings in the record are UTF-8 whatever the text was written in: the one-byte windows-1252
   // letter has become the two bytes c3 a9.
   EXPECT_STREQ(d->parentHint, "caf\xc3\xa9-base.tqdk");
   EXPECT_STREQ(d->extents[0].text, "\"caf\xc3\xa9-flat.tqdk\" 0");

   // This name has no form in windows-1252, so the composer cannot keep the disk's encoding
   // without losing characters.
   d->changeTrackPath = strdup("\xe6\x97\xa5\xe6\x9c\xac.tqdk");   // not in windows-1252
   std::string text = Compose(d);
   EXPECT_TRUE(Logged("Upgrading encoding to utf-8 for string '\xe6\x97\xa5"));
   EXPECT_NE(text.find("parentFileNameHint=\"caf\xc3\xa9-base.tqdk\"\n"), std::string::npos);
   EXPECT_TRUE(Logged("Upgraded disk encoding to utf-8.\n"));
   // The upgrade is stored in the record as well, not just in the text. The record and what was
   // composed from it would otherwise name different encodings.
   EXPECT_EQ(d->encoding, STRING_ENCODING_UTF8);
   EXPECT_NE(text.find("encoding=\"UTF-8\"\n"), std::string::npos);
   // Every string in UTF-8, also the one converted before the upgrade.
   EXPECT_NE(text.find("RW 2097152 FLAT \"caf\xc3\xa9-flat.tqdk\" 0\n"), std::string::npos);
   Descriptor *again = NewDescriptor();
   ASSERT_EQ(ParseText(text, again), 0u);
   EXPECT_STREQ(again->changeTrackPath, "\xe6\x97\xa5\xe6\x9c\xac.tqdk");
   EXPECT_STREQ(again->parentHint, "caf\xc3\xa9-base.tqdk");
   DescriptorFree(again);
   DescriptorFree(d);
}

// Checks the same rule on both ways. On reading, the encoding is named only in the last line,
// after the hint, yet the bad hint is still found. On writing, the bad bytes are planted in the
// record directly, past the parser, and the composer has to catch them.
TEST_F(DescriptorTest, InvalidBytesAreAnEncodingError)
{
   Descriptor *d = NewDescriptor();
   EXPECT_EQ(ParseText(kHead + "parentFileNameHint=\"bad\xff\xfe\"\n" + kExtent + kDdb, d),
             (DiskLibError)DISKLIBERR_ENCODING);
   EXPECT_TRUE(Logged("Invalid parentFileNameHint 'bad"));
   DescriptorFree(d);

   d = NewDescriptor();
   ASSERT_EQ(ParseText(kHead + kExtent + kDdb, d), 0u);
   free(d->changeTrackPath);
   d->changeTrackPath = strdup("ctk\xff.tqdk");
   DiskLibError err = 0;
   Compose(d, &err);
   EXPECT_EQ(err, (DiskLibError)DISKLIBERR_ENCODING);
   EXPECT_TRUE(Logged("is not in utf-8 encoding.\n"));
   EXPECT_TRUE(Logged("Failed to convert from Unicode: Disk encoding error\n"));
   DescriptorFree(d);
}

/* ---- generated round trips ---- */

TEST_F(DescriptorTest, ParseOfComposeIsTheSameDescriptor)
{
   // The fixed seed makes mt19937 give the same numbers in each run, so a failure can be repeated.
   // Adding, removing or moving a pick changes the records generated after it.
   std::mt19937 rng(24);
   // Gives a number from 0 to n - 1.
   auto pick = [&rng](uint32_t n) { return (uint32_t)(rng() % n); };
   const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 14, 15, 16, 17, 19, 20};
   const uint32_t types[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 20, 21,
                             23, 24, 26, 27, 28};
   const char *words[] = {"a", "b c", "caf\xc3\xa9", "x=y", "'q'", "tab\there", "\"quoted\""};
   for (int round = 0; round < 200; round++) {
      Descriptor *d = NewDescriptor();
      // The generator starts from a zeroed record, in which the database does not exist yet.
      d->ddb = DDB_Create();
      // Versions 1 to 7 are drawn; 0 and 8 are refused by the parser.
      d->version = 1 + (int32_t)pick(7);
      d->cid = (uint32_t)rng();
      d->parentCid = (uint32_t)rng();
      d->createType = types[pick(sizeof types / sizeof types[0])];
      d->keyId = pick(2) ? (uint32_t)rng() : 0;
      d->encoding = pick(2) ? STRING_ENCODING_UTF8 : STRING_ENCODING_WINDOWS_1252;
      d->encodingInHeader = pick(2);
      if (pick(2)) {
         d->parentHint = strdup((std::string("p-") + words[pick(7)] + ".tqdk").c_str());
      }
      if (pick(2)) {
         d->changeTrackPath = strdup((std::string("c-") + words[pick(7)] + ".tqdk").c_str());
      }
      // One to four extents, since the parser refuses a text that has none.
      d->numExtents = 1 + (int32_t)pick(4);
      d->extents = static_cast<DescriptorExtent *>(calloc((size_t)d->numExtents,
                                                          sizeof(DescriptorExtent)));
      for (int32_t i = 0; i < d->numExtents; i++) {
         DescriptorExtent &e = d->extents[i];
         e.kind = kinds[pick(sizeof kinds / sizeof kinds[0])];
         e.access = 1 + pick(3);
         e.size = rng() % 1000000;
         // A ZERO extent may lack a text, so both forms are drawn for it; for other kinds
         // composing without one fails.
         if (e.kind != DESC_EXTENT_ZERO || pick(2)) {
            // Half of the texts end in two blanks, which must come back, as they are part of the
            // extent's text.
            e.text = strdup((std::string("\"e-") + words[pick(7)] + ".tqdk\" " +
                             std::to_string(pick(9)) + (pick(2) ? "  " : ""))
                               .c_str());
         }
      }
      // Up to four entries. Keys may repeat, in which case the later value replaces the earlier
      // one. pick(4) leaves out the words with tabs and quote characters, and the " v" keeps a
      // value from ending in the word itself.
      for (uint32_t n = pick(5); n > 0; n--) {
         DDB_Set(d->ddb, (std::string("k") + std::to_string(pick(50))).c_str(), "%s v",
                 words[pick(4)]);
      }
      std::string text = Compose(d);
      Descriptor *back = NewDescriptor();
      ASSERT_EQ(ParseText(text, back), 0u) << text;
      EXPECT_EQ(back->version, d->version);
      EXPECT_EQ(back->cid, d->cid);
      EXPECT_EQ(back->parentCid, d->parentCid);
      EXPECT_EQ(back->createType, d->createType);
      EXPECT_EQ(back->keyId, d->keyId);
      EXPECT_EQ(back->encoding, d->encoding);
      EXPECT_EQ(back->encodingInHeader, d->encodingInHeader);
      // Either side may be null. Take turns that into a comparable string and gets a copy of its
      // own, so that both records keep theirs for DescriptorFree.
      EXPECT_EQ(filetest::Take(back->parentHint ? strdup(back->parentHint) : nullptr),
                filetest::Take(d->parentHint ? strdup(d->parentHint) : nullptr));
      EXPECT_EQ(filetest::Take(back->changeTrackPath ? strdup(back->changeTrackPath) : nullptr),
                filetest::Take(d->changeTrackPath ? strdup(d->changeTrackPath) : nullptr));
      ASSERT_EQ(back->numExtents, d->numExtents);
      for (int32_t i = 0; i < d->numExtents; i++) {
         EXPECT_EQ(back->extents[i].kind, d->extents[i].kind);
         EXPECT_EQ(back->extents[i].access, d->extents[i].access);
         EXPECT_EQ(back->extents[i].size, d->extents[i].size);
         EXPECT_STREQ(back->extents[i].text, d->extents[i].text);
      }
      EXPECT_TRUE(DDB_Equal(back->ddb, d->ddb));
      // Composing the parsed record must give the same text again, which also covers what the
      // field comparisons above do not look at.
      EXPECT_EQ(Compose(back), text);
      DescriptorFree(back);
      DescriptorFree(d);
   }
}

}  // namespace

namespace {

// Keeps the order of the linked list, so a comparison with the result checks the sorting and not
// just the contents. A record without a database gives an empty list.
std::vector<std::pair<std::string, std::string>> DdbList(const Descriptor *d)
{
   std::vector<std::pair<std::string, std::string>> out;
   for (const DDBNode *n = d->ddb != nullptr ? d->ddb->head : nullptr; n != nullptr; n = n->next) {
      out.emplace_back(n->key, n->value);
   }
   return out;
}

}  // namespace

/* The database in key order with the last line of each key, whatever order
 * the text gives, through either reader (the file one across its fills);
 * entries a record held before its text are replaced or kept. */
TEST_F(DescriptorTest, TheDatabaseTakesTheLastLineOfEachKeyInKeyOrder)
{
   std::mt19937 random(7);
   std::vector<std::string> many;
   // 3000 lines share at most 1200 keys, so repeats are certain and lie far apart. The value
   // carries the line's index, which shows which of the repeats was kept.
   for (int i = 0; i < 3000; i++) {
      many.push_back("k" + std::to_string(random() % 1200) + " = \"v" + std::to_string(i) + "\"");
   }
   struct Case {
      const char *what;
      std::vector<std::string> lines;   /* after "ddb." */
   } cases[] = {
      {"in order", {"a = \"1\"", "b = \"2\"", "encoding = \"UTF-8\"", "z = \"3\""}},
      {"reversed", {"z = \"3\"", "encoding = \"UTF-8\"", "b = \"2\"", "a = \"1\""}},
      {"a repeat at the end", {"a = \"1\"", "b = \"2\"", "c = \"3\"", "a = \"again\""}},
      {"repeats in a row", {"a = \"1\"", "b = \"2\"", "b = \"two\"", "c = \"3\"", "c = \"\""}},
      {"prefixes", {"ab = \"2\"", "a = \"1\"", "abc = \"3\"", "a = \"one\"", "ab = \"two\""}},
      {"many, shuffled, repeated", many},
   };
   for (const Case &c : cases) {
      // A std::map follows the same two rules the database has to keep: it is sorted by key, and
      // an assignment replaces the earlier value.
      std::map<std::string, std::string> want;
      std::string text = kHead + kExtent + "#DDB\n";
      for (const std::string &l : c.lines) {
         text += "ddb." + l + "\n";
         size_t eq = l.find(" = \"");
         // Splits key and value: 4 skips the separator with its opening quote, and 5 also takes
         // off the closing one. For a = "1" the length is 7 and eq is 1, which leaves one
         // character from position 5.
         want[l.substr(0, eq)] = l.substr(eq + 4, l.size() - eq - 5);
      }
      // An entry for the encoding appears in the database in any case. Stating it keeps the
      // expected list independent of the process's encoding.
      if (want.count("encoding") == 0) {
         text += kDdb;
         want["encoding"] = "UTF-8";
      }
      std::vector<std::pair<std::string, std::string>> expected(want.begin(), want.end());

      Descriptor *fromBuffer = NewDescriptor();
      ASSERT_EQ(ParseText(text, fromBuffer), 0u) << c.what;
      EXPECT_EQ(DdbList(fromBuffer), expected) << c.what;
      // The stored count must match the distinct keys, not the lines read, so a replaced entry may
      // not be counted twice.
      EXPECT_EQ(fromBuffer->ddb->count, expected.size()) << c.what;

      filetest::WriteAll(Path("order.tqdk"), text);
      Descriptor *fromFile = NewDescriptor();
      ObjLibObjParams p = {};
      std::string path = Path("order.tqdk");
      p.path = path.c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      ASSERT_EQ(ObjLib_Open(&p, &fromFile->objHandle), 0u);
      DescriptorLineReader *r = DescriptorAllocGetLine(fromFile, 0, 0);
      ASSERT_EQ(DescriptorOpenGetLine(DescriptorGetLine, r, fromFile, 0, nullptr, nullptr), 0u);
      DescriptorFreeGetLine(r);
      ObjLib_Close(&fromFile->objHandle);
      EXPECT_EQ(DdbList(fromFile), expected) << c.what;
      // Both readers must lead to the same text as well as to the same list.
      EXPECT_EQ(Compose(fromFile), Compose(fromBuffer)) << c.what;
      DescriptorFree(fromFile);
      DescriptorFree(fromBuffer);
   }

   // Here the database has entries before the parse. "a" also occurs in the text and is replaced,
   // "m" does not and is kept, and the new keys are merged around them in key order.
   Descriptor *d = NewDescriptor();
   d->ddb = DDB_Create();
   DDB_Set(d->ddb, "a", "old");
   DDB_Set(d->ddb, "m", "kept");
   ASSERT_EQ(ParseText(kHead + kExtent + "ddb.z = \"1\"\nddb.a = \"new\"\n" + kDdb, d), 0u);
   EXPECT_EQ(DdbList(d), (std::vector<std::pair<std::string, std::string>>{
                            {"a", "new"}, {"encoding", "UTF-8"}, {"m", "kept"}, {"z", "1"}}));
   DescriptorFree(d);
}
