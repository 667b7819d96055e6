/*
 * Escaping and base64: the documented cases, agreement with an independent
 * encoder (vectors in coreCodecVectors.inc), and round trips of arbitrary
 * bytes.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>
#include <string>

#include "core/base64.h"
#include "core/escape.h"

namespace {

// One input in three matching forms. The hex form lets an entry hold bytes that are awkward in a C
// string, a NUL among them. FromHex turns it into the raw input, and the Escape and Base64 tests
// compare their results in both directions with the other two forms.
struct Vector {
   const char *hex;
   const char *base64;
   const char *percent;
};

// The included text lands inside this initialiser, so its entries have to be aggregate
// initialisers in the field order hex, base64, percent.
const Vector kVectors[] = {
#include "coreCodecVectors.inc"
};

// Takes two digits per byte, so "4a" gives 0x4A, 'J'. The loop looks for the NUL at even offsets
// only, so the digit count must be even. std::stoi throws if a pair does not start with a hex
// digit.
std::string FromHex(const char *hex)
{
   std::string out;
   for (size_t i = 0; hex[i] != '\0'; i += 2) {
      out.push_back((char)std::stoi(std::string(hex + i, 2), nullptr, 16));
   }
   return out;
}

// Turns a malloc'ed result into a std::string and frees it, so a call under test can stand
// directly inside EXPECT_EQ. len is a reference because argument evaluation order is unspecified:
// a by-value len could be copied before the call that fills it has run. Building the string from
// the length keeps embedded NULs.
std::string Take(char *s, const size_t &len)  // len is read after s is made
{
   std::string out(s, len);
   free(s);
   return out;
}

// The table of a percent-encoder that keeps only letters, digits and "_.-~".
struct PercentTable {
   int t[256];
   PercentTable()
   {
      for (int c = 0; c < 256; c++) {
         // strchr counts the terminating NUL as part of the string it searches, so it finds c == 0
         // and would mark that byte as one to keep. The last clause puts NUL back among the
         // escaped bytes.
         t[c] = !(isalnum(c) || strchr("_.-~", c) != nullptr) || c == 0;
      }
   }
};

TEST(Escape, DoAndUndoDocumentedCases)
{
   int table[256] = {};
   table[(unsigned char)'='] = table[(unsigned char)'%'] = 1;
   size_t len;
   // '=' is 0x3D and '%' is 0x25, so the four input bytes become 1 + 3 + 1 + 3 = 8 characters. The
   // reported length leaves out any terminator.
   EXPECT_EQ("a%3Db%25", Take(Escape_Do('%', table, "a=b%", 4, &len), len));
   EXPECT_EQ(8u, len);
   // A sequence is undone only when two hex digits, of either case, follow the escape byte;
   // otherwise its bytes are kept. An escape byte found where a digit was due does not start a new
   // sequence, which is why "%%41" and "%4%41" come back unchanged although both end in "%41".
   struct Case {
      const char *in;
      const char *out;
   } undo[] = {
      {"a%3Db%25", "a=b%"}, {"%%41", "%%41"}, {"%4", "%4"}, {"%G1", "%G1"},
      {"%4G", "%4G"},       {"%", "%"},       {"%41%4a", "AJ"}, {"%4%41", "%4%41"},
   };
   for (const Case &c : undo) {
      EXPECT_EQ(c.out, Take(Escape_Undo('%', c.in, strlen(c.in), &len), len)) << c.in;
   }
   // The escape may be a string of several characters, written in front of the two hex digits.
   EXPECT_EQ("a::3Db", Take(Escape_DoString("::", table, "a=b", 3, &len), len));
   char small[4];
   // The result needs room for its NUL: "%41bc" decodes to three bytes and fits the four exactly,
   // while "%41bcd" decodes to four and would need five.
   EXPECT_TRUE(Escape_UndoToBuffer('%', "%41bc", 5, small, sizeof small));
   EXPECT_STREQ("Abc", small);
   EXPECT_FALSE(Escape_UndoToBuffer('%', "%41bcd", 6, small, sizeof small));
}

TEST(Escape, AgreesWithIndependentPercentEncoder)
{
   PercentTable p;
   for (const Vector &v : kVectors) {
      std::string bytes = FromHex(v.hex);
      size_t len;
      EXPECT_EQ(v.percent, Take(Escape_Do('%', p.t, bytes.data(), bytes.size(), &len), len));
      EXPECT_EQ(bytes, Take(Escape_Undo('%', v.percent, strlen(v.percent), &len), len));
   }
}

TEST(Escape, RoundTripsArbitraryBytes)
{
   // The seed is fixed and the output of mt19937 is defined by the standard, so a failing round
   // comes back on the next run.
   std::mt19937 rng(99);
   int table[256];
   for (int round = 0; round < 200; round++) {
      for (int &e : table) {
         e = rng() % 3 == 0;
      }
      // The escape can be any byte value, a NUL or a hex digit included, so the encoded text has
      // to be handled by its length and not as a C string.
      char esc = (char)(rng() % 256);
      // Left unescaped, a literal escape byte followed by two hex digits would be undone as a
      // sequence: with '%', the input "%41" would come back as "A".
      table[(unsigned char)esc] = 1;  // the escape byte itself must be escaped
      std::string in(rng() % 300, '\0');
      for (char &c : in) {
         c = (char)(rng() % 256);
      }
      size_t len;
      std::string enc = Take(Escape_Do(esc, table, in.data(), in.size(), &len), len);
      EXPECT_EQ(in, Take(Escape_Undo(esc, enc.data(), enc.size(), &len), len));
   }
}

TEST(Escape, SingleUseEscapers)
{
   size_t len;
   // Nothing can be escaped inside single quotes in a shell, so the quote closes the string, adds
   // a double-quoted ' and opens a new single-quoted string.
   EXPECT_EQ("'it'\"'\"'s'", Take(Escape_Sh("it's", 4, &len), len));
   // An empty input still has to give a pair of quotes, or the shell would see no argument at all.
   EXPECT_EQ("''", Take(Escape_Sh("", 0, &len), len));
   EXPECT_EQ("a\\.b\\*\\[x\\]\\^\\$\\\\", Take(Escape_BRE("a.b*[x]^$\\", 10, &len), len));
   // The backslash is escaped along with the comma; otherwise a literal backslash before a comma
   // could not be told from an escaped comma.
   char *c = Escape_Comma("a,b\\c");
   EXPECT_STREQ("a\\,b\\\\c", c);
   free(c);
   EXPECT_EQ(nullptr, Escape_Comma(nullptr));
   // Only the pair CR LF becomes LF. The lone CR between b and c stays.
   EXPECT_EQ("a\nb\rc\n", Take(Escape_CRLFToLF("a\r\nb\rc\r\n", 8, &len), len));

   // The commas are at offsets 1, 4 and 6, and the one at 4 has a backslash before it. A search
   // from offset 2 therefore passes over it and stops at 6.
   const char text[] = "a,b\\,c,d";
   EXPECT_EQ(text + 1, Escape_Strchr('\\', text, ','));
   EXPECT_EQ(text + 6, Escape_Strchr('\\', text + 2, ','));
   EXPECT_EQ(nullptr, Escape_Strchr('\\', "x\\,", ','));
   // Each escape gives way to the character after it. The last backslash has nothing after it and
   // is dropped.
   char *u = Escape_Unescape('\\', "a\\,b\\\\c\\");
   EXPECT_STREQ("a,b\\c", u);
   free(u);

   // Octal escapes take exactly three digits, so "\12" and "\0" stay as they are, as does the
   // unknown "\q". The length is listed because "\000z" decodes to a NUL followed by z, which a C
   // string comparison would cut short.
   struct Octal {
      const char *in;
      const char *out;
      size_t len;
   } octal[] = {
      {"a\\101\\n", "aA\n", 3}, {"\\\\x", "\\x", 2}, {"\\12", "\\12", 3}, {"\\", "\\", 1},
      {"\\q\\0", "\\q\\0", 4},  {"\\000z", "\0z", 2},
   };
   for (const Octal &o : octal) {
      // The function rewrites its argument in place and returns the new length, so it gets a
      // writable copy, not the literal.
      std::string buf(o.in);
      size_t n = Escape_UndoOctal(buf.data());
      EXPECT_EQ(o.len, n) << o.in;
      EXPECT_EQ(std::string(o.out, o.len), std::string(buf.data(), n)) << o.in;
   }
}

TEST(Base64, AgreesWithIndependentEncoder)
{
   for (const Vector &v : kVectors) {
      std::string bytes = FromHex(v.hex);
      char *text;
      // A failed encode ends the test here, before text is compared and freed.
      ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t *>(bytes.data()),
                                    bytes.size(), &text));
      EXPECT_STREQ(v.base64, text);
      free(text);
      uint8_t *back;
      size_t len;
      ASSERT_TRUE(Base64_EasyDecode(v.base64, &back, &len));
      EXPECT_EQ(bytes, std::string(reinterpret_cast<char *>(back), len));
      free(back);
      EXPECT_TRUE(Base64_ValidEncoding(v.base64, strlen(v.base64)));
   }
}

TEST(Base64, SizesAndDocumentedCases)
{
   char out[16];
   // Starts at a value no correct result has, so the next check proves that a failing call sets
   // the length to 0.
   size_t len = 99;
   // Three bytes encode to four characters plus the NUL, so four bytes of room fail and the five
   // given below succeed.
   EXPECT_FALSE(Base64_Encode((const uint8_t *)"abc", 3, out, 4, &len));
   EXPECT_EQ(0u, len);
   EXPECT_FALSE(Base64_Encode((const uint8_t *)"abc", 3, out, 0, &len));
   EXPECT_TRUE(Base64_Encode((const uint8_t *)"abc", 3, out, 5, &len));
   EXPECT_STREQ("YWJj", out);
   EXPECT_EQ(4u, len);
   // Empty input still needs one byte for the NUL. The length pointer may be null.
   EXPECT_TRUE(Base64_Encode((const uint8_t *)"", 0, out, 1, nullptr));
   EXPECT_STREQ("", out);
   // The encoded length counts the NUL, 4 + 1, and follows from the size alone, so the data
   // pointer may be null here.
   EXPECT_EQ(5u, Base64_EncodedLength(nullptr, 3));
   // Four characters stand for three bytes, less one for each '=': "YQ==" gives 1 and "YWI=" gives
   // 2. A length that is not a multiple of four gives 0.
   EXPECT_EQ(1u, Base64_DecodedLength("YQ==", 4));
   EXPECT_EQ(2u, Base64_DecodedLength("YWI=", 4));
   EXPECT_EQ(0u, Base64_DecodedLength("abc", 3));

   uint8_t bin[8];
   // Blanks, tabs and line ends are skipped, the first '=' ends the data and what follows it is
   // ignored, and another character outside the alphabet fails the decode.
   struct Case {
      const char *text;
      bool ok;
      const char *bytes;
   } decode[] = {
      {"YW Jj", true, "abc"}, {"YQ==", true, "a"}, {"YQ=garbage", true, "a"},
      {"Y!", false, ""},      {"", true, ""},      {"\tY W\nJ j\r", true, "abc"},
   };
   for (const Case &c : decode) {
      size_t n = 99;
      EXPECT_EQ(c.ok, Base64_Decode(c.text, bin, sizeof bin, &n)) << c.text;
      // On failure the contents of the buffer and n are left unchecked.
      if (c.ok) {
         EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(bin), n)) << c.text;
      }
   }
   // A full output stops the decoder before it writes past it.
   size_t n;
   // The text decodes to three bytes and there is room for two.
   EXPECT_FALSE(Base64_ChunkDecode("YWJj", 4, bin, 2, &n));
   // The input length is 4, so only the first quantum of the eight characters is decoded. Its
   // three bytes fill the output exactly, which counts as success.
   EXPECT_TRUE(Base64_ChunkDecode("YWJjZGVm", 4, bin, 3, &n));
   EXPECT_EQ(3u, n);
   // Stricter than decoding: characters after the '=' are checked too, whereas the decoder accepts
   // "YQ=garbage" above.
   EXPECT_FALSE(Base64_ValidEncoding("YQ=!", 4));
   EXPECT_TRUE(Base64_ValidEncoding("", 0));

   // On entry size is the room in the buffer. "YWJj" decodes to three bytes, so 2 is refused and 3
   // is enough.
   size_t size = 2;
   EXPECT_FALSE(Base64_DecodeToBuffer("YWJj", bin, &size));
   size = 3;
   EXPECT_TRUE(Base64_DecodeToBuffer("YWJj", bin, &size));
   EXPECT_EQ(0, memcmp(bin, "abc", 3));
   uint8_t *p;
   // A failed decode leaves a null pointer and a zero length, so there is nothing to free.
   EXPECT_FALSE(Base64_EasyDecode("@@", &p, &n));
   EXPECT_EQ(nullptr, p);
   EXPECT_EQ(0u, n);
}

TEST(Base64, RoundTripsArbitraryBytes)
{
   std::mt19937 rng(5);
   for (int round = 0; round < 300; round++) {
      std::string in(rng() % 200, '\0');
      for (char &c : in) {
         c = (char)(rng() % 256);
      }
      char *text;
      ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                                    &text));
      // Each started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
      EXPECT_EQ((in.size() + 2) / 3 * 4, strlen(text));
      uint8_t *back;
      size_t len;
      ASSERT_TRUE(Base64_EasyDecode(text, &back, &len));
      EXPECT_EQ(in, std::string(reinterpret_cast<char *>(back), len));
      free(back);
      free(text);
   }
}

/* Bit by bit, as the alphabet defines it: the reference for long texts. */
std::string ReferenceEncode(const std::string &in)
{
   static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
   std::string out;
   // Older bits are shifted out at the top, which does no harm: at most four are left over from
   // one byte to the next, so at most twelve are in use.
   uint32_t bits = 0;
   int count = 0;
   for (unsigned char c : in) {
      bits = bits << 8 | c;
      count += 8;
      // One byte can complete two characters: four bits left over plus eight new ones make twelve.
      while (count >= 6) {
         count -= 6;
         out += alphabet[(bits >> count) & 63];
      }
   }
   // Two or four bits can be left, and zeros on the right fill them up to six. For "a" (0x61) the
   // first character is 'Y' and the leftover 01 becomes 010000, 16, so the result is "YQ==".
   if (count > 0) {
      out += alphabet[(bits << (6 - count)) & 63];
   }
   while (out.size() % 4 != 0) {
      out += '=';
   }
   return out;
}

TEST(Base64, LongTextsMatchTheAlphabetAtEveryOffset)
{
   std::mt19937 rng(11);
   // Lengths just below, at and above 24, with similar neighbours of 48 and 96, reach the points
   // where a block-wise coder hands over to its tail; longer texts repeat the blocks many times.
   for (size_t size : {23u, 24u, 25u, 47u, 48u, 96u, 97u, 1000u, 4099u}) {
      std::string in(size, '\0');
      for (char &c : in) {
         c = (char)(rng() % 256);
      }
      char *text;
      ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                                    &text));
      std::string expected = ReferenceEncode(in);
      ASSERT_EQ(expected, text) << size;
      free(text);
      uint8_t *back;
      size_t len;
      ASSERT_TRUE(Base64_EasyDecode(expected.c_str(), &back, &len));
      EXPECT_EQ(in, std::string(reinterpret_cast<char *>(back), len)) << size;
      free(back);
   }
   /* A blank, an end or a bad character anywhere in a long text: blanks are
    * skipped, the end stops the bytes there, a bad character fails. */
   std::string clean(96, '\0');
   for (char &c : clean) {
      c = (char)(rng() % 256);
   }
   std::string text = ReferenceEncode(clean);
   // ok is the expected return value, and stops tells whether the decoded bytes end at the
   // inserted character.
   struct Stray {
      char c;
      bool ok;
      bool stops;
   } strays[] = {{'\n', true, false}, {' ', true, false}, {'=', true, true}, {'!', false, false},
                 {'\x80', false, false}};
   for (const Stray &stray : strays) {
      for (size_t at = 0; at < text.size(); at += 1) {
         std::string t = text;
         t.insert(at, 1, stray.c);
         // The spare room makes sure a failure comes from the character and not from a full
         // output.
         std::vector<uint8_t> out(clean.size() + 64);
         size_t n = 0;
         bool ok = Base64_ChunkDecode(t.data(), t.size(), out.data(), out.size(), &n);
         ASSERT_EQ(stray.ok, ok) << stray.c << " at " << at;
         if (!ok) {
            continue;
         }
         // Before the '=' lie at / 4 whole quanta of three bytes; then two further characters give
         // one byte, three give two, and a single one gives none. For at = 6 that is 3 + 1 = 4.
         size_t want = stray.stops ? at / 4 * 3 + (at % 4 == 0 ? 0 : at % 4 - 1) : clean.size();
         ASSERT_EQ(want, n) << stray.c << " at " << at;
         EXPECT_EQ(clean.substr(0, want), std::string(reinterpret_cast<char *>(out.data()), n))
            << stray.c << " at " << at;
      }
   }
   /* An output that ends short of a long text's bytes is never overrun. */
   std::vector<uint8_t> small(80, 0xAA);
   size_t n = 0;
   // The text holds 96 bytes and there is room for 60. The call fails, yet the first 60 bytes are
   // expected in place and the 20 beyond the stated room must keep their fill.
   EXPECT_FALSE(Base64_ChunkDecode(text.data(), text.size(), small.data(), 60, &n));
   EXPECT_EQ(clean.substr(0, 60), std::string(reinterpret_cast<char *>(small.data()), 60));
   EXPECT_EQ(std::vector<uint8_t>(20, 0xAA), std::vector<uint8_t>(small.begin() + 60, small.end()));
}

}  // namespace

namespace {

/* Room for texts placed to end right before an unmapped page, where a read
 * past their NUL into the next page would fault. */
class PageEdge {
public:
   // Maps one page more than is used and takes away all access to the last. If either step fails,
   // map_ ends up as MAP_FAILED, so Mapped() reports both and must be checked before Place() is
   // used.
   PageEdge()
      : page_((size_t)sysconf(_SC_PAGESIZE)),
        map_((char *)mmap(nullptr, (kPages + 1) * page_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
   {
      if (map_ != (char *)MAP_FAILED && mprotect(map_ + kPages * page_, page_, PROT_NONE) != 0) {
         munmap(map_, (kPages + 1) * page_);
         map_ = (char *)MAP_FAILED;
      }
   }
   ~PageEdge()
   {
      if (map_ != (char *)MAP_FAILED) {
         munmap(map_, (kPages + 1) * page_);
      }
   }
   // A copy would unmap the same pages a second time.
   PageEdge(const PageEdge &) = delete;
   PageEdge &operator=(const PageEdge &) = delete;

   bool Mapped() const { return map_ != (char *)MAP_FAILED; }
   size_t Room() const { return kPages * page_; }
   /* text, its NUL, then tail - 1 bytes of 0xFF to the page's end. */
   char *Place(const std::string &text, size_t tail)
   {
      // tail counts the NUL, so it must be at least 1, and text.size() + tail must not exceed
      // Room(). With 4096-byte pages, a 4-character text and tail 1, the text starts at 12288 - 1
      // - 4 = 12283 and its NUL is the last accessible byte. Each call writes over the text placed
      // before.
      char *start = map_ + kPages * page_ - tail - text.size();
      memcpy(start, text.data(), text.size());
      start[text.size()] = '\0';
      memset(start + text.size() + 1, 0xFF, tail - 1);
      return start;
   }

private:
   static constexpr size_t kPages = 3;
   // Must be declared before map_: members are initialised in declaration order, and the mapping's
   // size is computed from page_.
   size_t page_;
   char *map_;
};

/* Encodings of random bytes, of sizes around the wide steps' blocks. */
std::vector<std::string> RandomEncodings(unsigned seed)
{
   std::mt19937 rng(seed);
   std::vector<std::string> texts;
   // 6000 has to stay last, since both callers take back() as their long base text. It is a
   // multiple of three, so that text has 8000 characters and no padding, and characters can be
   // inserted anywhere in it without meeting an '='.
   for (size_t size : {0u, 1u, 2u, 3u, 23u, 24u, 25u, 48u, 100u, 6000u}) {
      std::string in(size, '\0');
      for (char &c : in) {
         c = (char)(rng() % 256);
      }
      texts.push_back(ReferenceEncode(in));
   }
   return texts;
}

}  // namespace

/* The text measured as it is decoded gives what the measured decode gives,
 * wherever the text lies: here each ends at the last byte of a page whose
 * successor is not mapped, at every alignment. */
TEST(Base64, AStringDecodedToItsNulIsTheMeasuredDecode)
{
   PageEdge edge;
   ASSERT_TRUE(edge.Mapped());
   std::vector<std::string> texts = RandomEncodings(5);
   std::string base = texts.back();
   /* A blank, an end, padding with more after it, a bad character, a cut
    * quantum: near the start, in the middle (across page ends below) and
    * near the end. */
   for (size_t at : {(size_t)5, base.size() / 2, base.size() - 3}) {
      for (const char *stray : {" ", "\n", "=", "=AAAA", "*", "\xC3\xA9", "A=="}) {
         std::string t = base;
         t.insert(at, stray);
         texts.push_back(t);
      }
      // The cuts leave 5, 4000 and 7997 characters: two end inside a quantum and one on a
      // boundary.
      texts.push_back(base.substr(0, at));
   }
   for (const std::string &text : texts) {
      for (size_t tail = 1; tail <= 40; tail++) {
         /* tail bytes from the NUL to the page's end, 0xFF after it */
         if (text.size() + tail > edge.Room()) {
            continue;
         }
         char *start = edge.Place(text, tail);
         // Ample room, the room that whole quanta need, and two bytes, which is too little for the
         // longer texts. Both decoders must agree on the failures as well.
         for (size_t room : {text.size(), text.size() / 4 * 3, (size_t)2}) {
            std::vector<uint8_t> got(room + 32, 0xAA);
            std::vector<uint8_t> want(room + 32, 0xAA);
            size_t gotLength = 7;
            size_t wantLength = 7;
            size_t measured = 0;
            bool ok = Base64_DecodeString(start, got.data(), room, &gotLength, &measured);
            bool wantOk = Base64_ChunkDecode(start, strlen(start), want.data(), room, &wantLength);
            ASSERT_EQ(ok, wantOk) << text.size() << " tail " << tail << " room " << room;
            if (!ok) {
               continue;
            }
            // The measured length runs to the NUL even where an '=' ended the data earlier.
            ASSERT_EQ(measured, text.size()) << text.size() << " tail " << tail;
            ASSERT_EQ(gotLength, wantLength) << text.size() << " tail " << tail;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + (long)gotLength, want.begin()))
               << text.size() << " tail " << tail;
         }
      }
   }
}

/* A text of whole quanta is measured wherever it lies (each ends against an
 * unmapped page, at every alignment) and anything else is refused; what is
 * measured decodes cut between any two quanta as it does in one piece. */
TEST(Base64, WholeQuantaAreMeasuredAndDecodeInPieces)
{
   PageEdge edge;
   ASSERT_TRUE(edge.Mapped());
   struct Case {
      std::string text;
      bool whole;
   };
   std::vector<Case> cases;
   for (const std::string &text : RandomEncodings(9)) {
      // Padded encodings count as whole quanta; the empty text does not.
      cases.push_back({text, !text.empty()});
   }
   std::string base = cases.back().text;
   for (size_t at : {(size_t)0, (size_t)5, base.size() / 2, base.size() - 4}) {
      // Blanks are refused here although the decoder skips them. "=AAA" keeps the length a
      // multiple of four, so only the position of its '=' can give it away.
      for (const char *stray : {" ", "\n", "=", "==", "=AAA", "*", "\xC3\xA9", "A==", "\x01"}) {
         cases.push_back({std::string(base).insert(at, stray), false});
      }
      cases.push_back({base.substr(0, at), at > 0 && at % 4 == 0});
   }
   // "A===" and "====" have the right length but too few data characters: one holds six bits, less
   // than a byte.
   for (const char *tail : {"AA=", "AAAAA=", "AAAA===", "AAA==", "A===", "===="}) {
      cases.push_back({tail, false});
   }
   for (const Case &c : cases) {
      for (size_t tail = 1; tail <= 40; tail++) {
         // There is no check against Room() in this test, so the cases have to stay short enough
         // for a tail of 40; the longest are a little over 8000 characters.
         char *start = edge.Place(c.text, tail);
         size_t measured = 7;
         ASSERT_EQ(Base64_MeasureQuanta(start, &measured), c.whole)
            << c.text.size() << " tail " << tail;
         if (!c.whole) {
            continue;
         }
         ASSERT_EQ(measured, c.text.size());
         std::vector<uint8_t> whole(measured, 0xAA);
         size_t wholeLength = 0;
         ASSERT_TRUE(Base64_ChunkDecode(start, measured, whole.data(), whole.size(),
                                        &wholeLength));
         ASSERT_EQ(wholeLength, Base64_DecodedLength(start, measured));
         // The step is a quarter of the text rounded down to a multiple of four, and at least
         // four, so a cut never splits a quantum. 8000 characters are cut at 0, 2000, 4000 and
         // 6000; the cut at 0 tries an empty first piece.
         for (size_t cut = 0; cut < measured; cut += std::max<size_t>(4, measured / 4 & ~3u)) {
            std::vector<uint8_t> pieces(measured, 0xAA);
            size_t first = 0;
            size_t second = 0;
            // Padding can only be in the last quantum, which belongs to the second piece, so the
            // first piece fills exactly three bytes per quantum.
            ASSERT_TRUE(Base64_ChunkDecode(start, cut, pieces.data(), cut / 4 * 3, &first));
            ASSERT_EQ(first, cut / 4 * 3);
            ASSERT_TRUE(Base64_ChunkDecode(start + cut, measured - cut, pieces.data() + first,
                                           pieces.size() - first, &second));
            ASSERT_EQ(first + second, wholeLength) << cut;
            ASSERT_TRUE(std::equal(whole.begin(), whole.begin() + (long)wholeLength,
                                   pieces.begin()))
               << c.text.size() << " cut " << cut;
         }
      }
   }
}
