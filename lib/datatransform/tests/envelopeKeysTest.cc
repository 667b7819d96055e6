/*
 * Envelope files end to end: encrypted and compressed envelopes written and
 * read back, wrong keys, tampered authenticated envelopes, re-keying by copy
 * and in place, key checks, cut crash dumps, and the re-keying of a
 * directory of crash dumps sealed for a key-server locator.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "datatransform/dataTransformEnvelope.h"
#include "dtTestUtil.h"
#include "keyLocator/keyLocator.h"
#include "testsupport/testFiles.h"

using namespace dttest;

namespace {

using KeyInfoPtr = std::unique_ptr<DataTransformKeyInfo, KeyInfoDeleter>;

// The same cipher and fill always give the same key bytes, so tests can make a matching or a
// differing key at will. The text becomes the key info stored in the envelope.
KeyInfoPtr Key(const char *cipher, uint8_t fill, const char *text = "locator text")
{
   return KeyInfoPtr(MakeKeyInfo(cipher, fill, text));
}

// Returns the raw value. For string attributes it includes the terminating NUL, so "zlib" comes
// back as five bytes; comparisons must count it.
std::string Attr(const DataTransformAttrs *set, const char *name)
{
   const void *data = nullptr;
   uint64_t size = 0;
   if (!DataTransformAttrs_Get(set, name, nullptr, nullptr, &data, &size, nullptr)) {
      return "<absent>";
   }
   return std::string(static_cast<const char *>(data), size);
}

// The header as a writer would store it for this set. Its size is also the offset at which the
// payload starts in the file.
std::string HeaderBytes(const DataTransformAttrs *set)
{
   uint8_t *buffer = nullptr;
   size_t length = 0;
   EXPECT_TRUE(DataTransformEnvelope_SerializeHeader(set, &buffer, &length));
   std::string out(reinterpret_cast<char *>(buffer), length);
   Crypto_FreeSecret(buffer, length);
   return out;
}

class Envelopes : public testsupport::TempDirTest {
protected:
   /* A new set with a content type, optionally encrypted and compressed. */
   DataTransformAttrs *NewSet(const DataTransformKeyInfo *key, bool wrap, const char *method,
                              const int *level = nullptr,
                              const char *content = "norvane.test.data")
   {
      DataTransformAttrs *set = DataTransformAttrs_Create(2);
      MsgList *m = nullptr;
      EXPECT_TRUE(DataTransformAttrs_Set(set, DT_ATTR_CONTENT_TYPE, DATATRANSFORM_TYPE_STRING,
                                         0, content, strlen(content) + 1, &m));
      if (key != nullptr) {
         EXPECT_TRUE(DataTransformEnvelope_SetEncryptionKey(set, wrap, key, &m)) << Text(m);
      }
      if (method != nullptr) {
         EXPECT_TRUE(DataTransformEnvelope_SetCompression(set, method, level, &m)) << Text(m);
      }
      return set;
   }

   // The piece size of 300007 is not a multiple of 512, so the pieces end inside sectors and the
   // writer has to carry partial ones over. WriteStream makes the final call before the writer is
   // destroyed.
   void Write(const std::string &path, const DataTransformAttrs *set, const std::string &data)
   {
      MsgList *m = nullptr;
      DataTransform *w = DataTransformEnvelope_OpenWriter(path.c_str(), 0644, set, &m);
      ASSERT_NE(w, nullptr) << Text(m);
      ASSERT_TRUE(WriteStream(w, data, 300007, &m)) << Text(m);
      DataTransform_Destroy(w);
   }

   /* The payload read with key (none: as it is), or the messages. */
   std::string Read(const std::string &path, const DataTransformKeyInfo *key, int64_t offset = 0)
   {
      MsgList *m = nullptr;
      uint32_t version = 0;
      // The attributes have to come first: the key is checked against them, and the reader is
      // opened from the same set.
      DataTransformAttrs *set = DataTransformEnvelope_ReadFile(path.c_str(), offset, &version, &m);
      if (set == nullptr) {
         return "failed: " + Text(m);
      }
      std::string back;
      // Each step runs only if the one before succeeded, and all of them add to the same list, so
      // the returned text shows the step that failed. Bytes read before a failure are dropped.
      bool ok = key == nullptr || DataTransformEnvelope_SetDecryptionKey(set, key, &m);
      DataTransform *r = ok ? DataTransformEnvelope_OpenReader(path.c_str(), offset, set, &m)
                            : nullptr;
      ok = r != nullptr && ReadStream(r, &back, 1 << 20, &m);
      DataTransform_Destroy(r);
      DataTransformAttrs_Destroy(set);
      return ok ? back : "failed: " + Text(m);
   }

   // Needs no key, because the attributes stand in the header in the clear.
   DataTransformAttrs *ReadSet(const std::string &path, int64_t offset = 0)
   {
      MsgList *m = nullptr;
      uint32_t version = 0;
      DataTransformAttrs *set = DataTransformEnvelope_ReadFile(path.c_str(), offset, &version, &m);
      EXPECT_NE(set, nullptr) << Text(m);
      return set;
   }
};

// Runs each kind of envelope through writing and reading, and looks at the raw file for what must
// not be visible in it.
TEST_F(Envelopes, EncryptedAndCompressedRoundTrips)
{
   int nine = 9;
   struct Case {
      const char *cipher;   /* NULL: not encrypted */
      bool wrap;
      const char *method;
      const int *level;
      const char *content;
   } cases[] = {
      {nullptr, false, nullptr, nullptr, "norvane.test.data"},
      {nullptr, false, "gzip", nullptr, "norvane.test.data"},
      {"AES-256", false, nullptr, nullptr, "norvane.test.data"},
      {"XTS-AES-256", false, "zlib", nullptr, "norvane.userworld.dump"},
      {"AES-256-GCM", false, "gzipHeader", &nine, "norvane.test.data"},
      {"AES-128-GCM", false, nullptr, nullptr, "norvane.basalt.dump"},
      {"AES-256", true, "gzip", nullptr, "norvane.test.data"},
      {"AES-256-GCM", true, nullptr, nullptr, "norvane.test.data"},
   };
   // An empty payload, one byte more than a 512-byte sector, and one byte more than the 1 MiB
   // buffer that Read uses.
   const size_t sizes[] = {0, 513, 1024 * 1024 + 1};
   int n = 0;
   for (const Case &c : cases) {
      KeyInfoPtr key = c.cipher != nullptr ? Key(c.cipher, 40) : nullptr;
      for (size_t size : sizes) {
         SCOPED_TRACE(std::string(c.cipher != nullptr ? c.cipher : "plain") +
                      (c.wrap ? " wrapped " : " ") + (c.method != nullptr ? c.method : "") +
                      " size " + std::to_string(size));
         std::string path = Path("e" + std::to_string(n++));
         DataTransformAttrs *set = NewSet(key.get(), c.wrap, c.method, c.level, c.content);
         // The counter was advanced for the file name, so each file gets its own seed and stale
         // content from another case cannot pass.
         std::string data = Payload(size, static_cast<uint32_t>(n));
         Write(path, set, data);
         std::string file = testsupport::ReadAll(path);
         EXPECT_EQ(file.compare(0, HeaderBytes(set).size(), HeaderBytes(set)), 0);
         if (key != nullptr) {
            std::string keyBytes(reinterpret_cast<char *>(key->keyData), key->keyLength);
            // Neither the raw key nor an internal name may reach the disk. The locator text must
            // be there, in front of the payload, since a reader needs it to find the key; a
            // missing text would give npos and fail the comparison.
            EXPECT_EQ(file.find(keyBytes), std::string::npos);
            EXPECT_EQ(file.find("_envelope"), std::string::npos);
            EXPECT_LT(file.find("locator text"), HeaderBytes(set).size());
         }
         // The first 64 payload bytes are a run of letters that would stand out if stored
         // unchanged. Plain envelopes are exempt because they do store them, and an empty payload
         // would give an empty search string, which is always found.
         if (size > 64 && (key != nullptr || c.method != nullptr)) {
            EXPECT_EQ(file.find(data.substr(0, 64)), std::string::npos);
         }
         // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
         EXPECT_TRUE(Read(path, key.get()) == data);
         DataTransformAttrs_Destroy(set);
      }
   }
}

// Walks through the refusals in the order a caller can meet them: when encryption is set up, when
// a key is supplied for reading, and when the writer is opened.
TEST_F(Envelopes, KeyErrors)
{
   KeyInfoPtr key = Key("AES-256", 1);
   KeyInfoPtr sameCipherOtherBytes = Key("AES-256", 2);
   KeyInfoPtr otherCipher = Key("AES-128", 1);
   KeyInfoPtr unknown = Key("AES-256", 1);
   // The field is owned by the description and freed with it, so the old name is freed and the new
   // one has to come from strdup.
   free(unknown->cipherName);
   unknown->cipherName = strdup("ROT-13");

   DataTransformAttrs *set = NewSet(key.get(), false, nullptr);
   MsgList *m = nullptr;
   // Encryption is set once; even the identical key is refused the second time.
   EXPECT_FALSE(DataTransformEnvelope_SetEncryptionKey(set, false, key.get(), &m));
   EXPECT_EQ(Text(m), "Encryption has already been established.\n");
   Write(Path("env"), set, "secret data");
   DataTransformAttrs_Destroy(set);

   const std::string mismatch =
      "failed: The cipher and/or key differs from the established cipher and key.\n";
   // A wrong key and a wrong cipher give the same message, because the stored hash covers the
   // cipher name and the key bytes together.
   EXPECT_EQ(Read(Path("env"), sameCipherOtherBytes.get()), mismatch);
   EXPECT_EQ(Read(Path("env"), otherCipher.get()), mismatch);
   // Without a key the header still reads; it is opening the payload that fails.
   EXPECT_EQ(Read(Path("env"), nullptr), "failed: Cipher key bits are required.\n");
   EXPECT_EQ(Read(Path("env"), key.get()), "secret data");

   /* A decryption key is supplied once. */
   set = ReadSet(Path("env"));
   m = nullptr;
   EXPECT_TRUE(DataTransformEnvelope_SetDecryptionKey(set, key.get(), &m));
   EXPECT_FALSE(DataTransformEnvelope_SetDecryptionKey(set, key.get(), &m));
   EXPECT_EQ(Text(m), "Decryption has already been established.\n");
   DataTransformAttrs_Destroy(set);

   m = nullptr;
   set = DataTransformAttrs_Create(2);
   EXPECT_FALSE(DataTransformEnvelope_SetEncryptionKey(set, false, unknown.get(), &m));
   EXPECT_EQ(Text(m), "The 'ROT-13' cipher is unknown.\n");
   DataTransformAttrs_Destroy(set);

   /* Additional authenticated data needs an AEAD cipher. */
   m = nullptr;
   set = NewSet(key.get(), false, nullptr);
   DataTransform *aad = NewMemSource("aad");
   // The stream is accepted here although the cipher has no authentication; the conflict is found
   // when the writer is opened, and no file may have been created by then.
   ASSERT_TRUE(DataTransformEnvelope_SetAadStream(set, aad, &m));
   EXPECT_EQ(DataTransformEnvelope_OpenWriter(Path("aad").c_str(), 0644, set, &m), nullptr);
   EXPECT_EQ(Text(m), "An AAD is inappropriate for the specified cipher.\n");
   EXPECT_FALSE(testsupport::Exists(Path("aad")));
   // The test made this stream and destroys it itself; destroying the set is a separate step.
   DataTransform_Destroy(aad);
   DataTransformAttrs_Destroy(set);
}

// Three kinds of damage to an authenticated envelope: a header value, a payload bit and a missing
// tail. Each must make the copy fail and leave the earlier output file as it was.
TEST_F(Envelopes, TamperedAuthenticatedEnvelopeLeavesNoOutput)
{
   KeyInfoPtr key = Key("AES-256-GCM", 3);
   DataTransformAttrs *set = NewSet(key.get(), false, nullptr, nullptr, "norvane.test.dataA");
   std::string data = Payload(3 * 1024 * 1024);
   Write(Path("env"), set, data);
   DataTransformAttrs_Destroy(set);
   std::string file = testsupport::ReadAll(Path("env"));

   /* A header value changed: it still parses, but is authenticated. */
   size_t at = file.find("norvane.test.dataA");
   ASSERT_NE(at, std::string::npos);
   std::string header = file;
   // Offset 17 is the final A of the content type. A letter replaced by a letter keeps the
   // lengths, so the header still parses and only the authentication can notice it.
   header[at + 17] = 'B';
   std::string payload = file;
   payload[file.size() / 2] ^= 4;
   std::string cut = file.substr(0, file.size() - 4096);
   for (const std::string &bad : {header, payload, cut}) {
      testsupport::WriteAll(Path("bad"), bad);
      testsupport::WriteAll(Path("out"), "previous output");
      set = ReadSet(Path("bad"));
      MsgList *m = nullptr;
      // The right key is still accepted for all three files, since the key hash does not cover the
      // damaged parts. The failure therefore has to come from the copy.
      ASSERT_TRUE(DataTransformEnvelope_SetDecryptionKey(set, key.get(), &m));
      DataTransform *r = DataTransformEnvelope_OpenReader(Path("bad").c_str(), 0, set, &m);
      DataTransform *sink = DataTransform_CreateFileSink(Path("out").c_str(), nullptr, 0, 0600, &m);
      // A failed copy leaves both stages to the caller, who destroys them before the output is
      // checked.
      EXPECT_FALSE(DataTransformEnvelope_Copy(r, sink, &m));
      DataTransform_Destroy(r);
      DataTransform_Destroy(sink);
      std::string text = Text(m);
      // Which message appears depends on the damage, for instance on whether the bytes at the end
      // still form a tag footer.
      EXPECT_TRUE(text == "An AEAD operation failed (1).\n" ||
                  text == "The tag footer is invalid.\n")
         << text;
      EXPECT_EQ(testsupport::ReadAll(Path("out")), "previous output");
      DataTransformAttrs_Destroy(set);
   }
}

TEST_F(Envelopes, VerifyKey)
{
   KeyInfoPtr key = Key("XTS-AES-256", 5);
   KeyInfoPtr other = Key("XTS-AES-256", 6);
   DataTransformAttrs *plain = NewSet(nullptr, false, nullptr);
   DataTransformAttrs *sealed = NewSet(key.get(), false, nullptr);
   MsgList *m = nullptr;
   // Starts as true so that the check after the failing call proves it was set to false.
   bool matches = true;
   EXPECT_FALSE(DataTransformEnvelope_VerifyKey(plain, key.get(), &matches, &m));
   EXPECT_FALSE(matches);
   EXPECT_EQ(Text(m), "Envelope is not encrypted so a key cannot be verified!\n");
   m = nullptr;
   EXPECT_TRUE(DataTransformEnvelope_VerifyKey(sealed, key.get(), &matches, &m));
   EXPECT_TRUE(matches);
   // The return value says whether the question could be answered, and matches gives the answer.
   // Another key is thus a success with matches false, and it adds no message.
   EXPECT_TRUE(DataTransformEnvelope_VerifyKey(sealed, other.get(), &matches, &m));
   EXPECT_FALSE(matches);
   EXPECT_EQ(m, nullptr);
   /* The key hash is SHA-256 over the cipher name and the key bytes. */
   uint8_t *digest = nullptr;
   size_t length = 0;
   // The cipher name goes in without its NUL, directly followed by the key bytes.
   std::string input = std::string("XTS-AES-256") +
                       std::string(reinterpret_cast<char *>(key->keyData), key->keyLength);
   ASSERT_TRUE(DataTransformEnvelope_KeyHash(nullptr,
                                             reinterpret_cast<const uint8_t *>(input.data()),
                                             input.size(), &digest, &length, &m));
   EXPECT_EQ(Attr(sealed, DT_ATTR_KEY_HASH), std::string(reinterpret_cast<char *>(digest), 32));
   Crypto_FreeSecret(digest, length);
   DataTransformAttrs_Destroy(plain);
   DataTransformAttrs_Destroy(sealed);
}

// A dump may be cut off while it is written, so for dump content types the reader drops an
// incomplete last sector instead of failing. Other content must end properly.
TEST_F(Envelopes, CutCrashDumpReadsItsWholeSectors)
{
   KeyInfoPtr key = Key("AES-256", 8);
   std::string data = Payload(10000);
   for (const char *content : {"norvane.basalt.dump", "norvane.test.data"}) {
      SCOPED_TRACE(content);
      DataTransformAttrs *set = NewSet(key.get(), false, nullptr, nullptr, content);
      Write(Path("dump"), set, data);
      DataTransformAttrs_Destroy(set);
      std::string file = testsupport::ReadAll(Path("dump"));
      // Keeps the 4096-byte header and 6000 payload bytes. That is 11 whole sectors of 512, or
      // 5632 bytes, and a rest of 368 that is dropped.
      testsupport::WriteAll(Path("dump"), file.substr(0, 4096 + 6000));
      std::string back = Read(Path("dump"), key.get());
      if (strcmp(content, "norvane.basalt.dump") == 0) {
         EXPECT_TRUE(back == data.substr(0, 5632));
      } else {
         EXPECT_EQ(back, "failed: The crypto data ended with an unacceptable size.\n");
      }
   }
}

// A shallow re-keying wraps the existing internal key again and can copy the payload as it is.
// That needs an envelope that already has a wrapped key; in the other cases the payload is
// encrypted anew.
TEST_F(Envelopes, RecryptByCopy)
{
   struct Case {
      const char *cipher;
      bool wrap;
      bool shallow;
      bool payloadKept;   /* the payload bytes are copied unchanged */
   } cases[] = {
      {"AES-256", false, false, false},
      {"AES-256", false, true, false},   /* gets a wrapped key now */
      {"AES-256", true, false, false},   /* the new key is used directly */
      {"AES-256", true, true, true},
      {"AES-256-GCM", false, false, false},
      {"AES-256-GCM", true, true, true},
   };
   std::string data = Payload(1024 * 1024 + 3000);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.cipher) + (c.wrap ? " wrapped" : "") +
                   (c.shallow ? " shallow" : ""));
      KeyInfoPtr oldKey = Key(c.cipher, 10, "old locator");
      KeyInfoPtr newKey = Key(c.cipher, 20, "new locator");
      DataTransformAttrs *set = NewSet(oldKey.get(), c.wrap, "zlib");
      Write(Path("src"), set, data);
      DataTransformAttrs_Destroy(set);
      DataTransform *source = nullptr;
      DataTransform *sink = nullptr;
      // Recrypt hands back the two ends of the copy, and Copy then moves the data. It returns its
      // messages directly, so a null list means success. The caller destroys both ends.
      MsgList *m = DataTransformEnvelope_Recrypt(Path("src").c_str(), 0, oldKey.get(),
                                                 Path("dst").c_str(), newKey.get(), c.shallow,
                                                 &source, &sink);
      ASSERT_EQ(m, nullptr) << Text(m);
      ASSERT_TRUE(DataTransformEnvelope_Copy(source, sink, &m)) << Text(m);
      DataTransform_Destroy(source);
      DataTransform_Destroy(sink);

      EXPECT_TRUE(Read(Path("dst"), newKey.get()) == data);
      EXPECT_EQ(Read(Path("dst"), oldKey.get()),
                "failed: The cipher and/or key differs from the established cipher and key.\n");
      DataTransformAttrs *before = ReadSet(Path("src"));
      DataTransformAttrs *after = ReadSet(Path("dst"));
      // The value holds 11 letters and the NUL, 12 bytes in all.
      EXPECT_EQ(Attr(after, DT_ATTR_KEY_INFO), std::string("new locator", 12));
      EXPECT_EQ(Attr(after, DT_ATTR_COMPRESSION), std::string("zlib", 5));
      // In this table the result has an internal key exactly when the copy was shallow, whatever
      // the source had.
      EXPECT_EQ(Attr(after, DT_ATTR_INTERNAL_KEY) != "<absent>", c.shallow);
      std::string src = testsupport::ReadAll(Path("src"));
      std::string dst = testsupport::ReadAll(Path("dst"));
      if (c.payloadKept) {
         // An unchanged hash shows that the internal key stayed the same and only its wrapping
         // changed. The payloads are compared from the end of each file's own header.
         EXPECT_EQ(Attr(after, DT_ATTR_INTERNAL_KEY_HASH), Attr(before, DT_ATTR_INTERNAL_KEY_HASH));
         EXPECT_TRUE(src.substr(HeaderBytes(before).size()) ==
                     dst.substr(HeaderBytes(after).size()));
      } else {
         EXPECT_FALSE(src.substr(4096) == dst.substr(4096));
      }
      DataTransformAttrs_Destroy(before);
      DataTransformAttrs_Destroy(after);
   }
}

// Only the header is rewritten, so it has to keep its size, or it would run into the payload. The
// old and new locator texts have the same length here.
TEST_F(Envelopes, RecryptInPlace)
{
   KeyInfoPtr oldKey = Key("AES-256", 10, "old locator");
   KeyInfoPtr newKey = Key("AES-256", 20, "new locator");
   std::string data = Payload(200000);
   DataTransformAttrs *set = NewSet(oldKey.get(), true, nullptr);
   Write(Path("dump"), set, data);
   DataTransformAttrs_Destroy(set);
   std::string oldFile = testsupport::ReadAll(Path("dump"));
   DataTransformAttrs *before = ReadSet(Path("dump"));

   MsgList *m = DataTransformEnvelope_RecryptInPlace(Path("dump").c_str(), 0, oldKey.get(),
                                                     newKey.get());
   ASSERT_EQ(m, nullptr) << Text(m);
   std::string newFile = testsupport::ReadAll(Path("dump"));
   DataTransformAttrs *after = ReadSet(Path("dump"));
   EXPECT_EQ(HeaderBytes(after).size(), HeaderBytes(before).size());
   EXPECT_EQ(Attr(after, DT_ATTR_INTERNAL_KEY_HASH), Attr(before, DT_ATTR_INTERNAL_KEY_HASH));
   // The outer key hash changes with the key while the internal one does not; together they show a
   // re-wrapping and not a new payload key.
   EXPECT_NE(Attr(after, DT_ATTR_KEY_HASH), Attr(before, DT_ATTR_KEY_HASH));
   EXPECT_EQ(newFile.size(), oldFile.size());
   EXPECT_TRUE(newFile.substr(4096) == oldFile.substr(4096));
   EXPECT_TRUE(Read(Path("dump"), newKey.get()) == data);
   DataTransformAttrs_Destroy(before);
   DataTransformAttrs_Destroy(after);

   /* The old key no longer opens it, and without a wrapped key nothing changes. */
   m = DataTransformEnvelope_RecryptInPlace(Path("dump").c_str(), 0, oldKey.get(), newKey.get());
   EXPECT_EQ(Ids(m), "msg.e.cipherMismatch");
   // This envelope is encrypted with the key itself. A new key would need a new payload, so the
   // call is refused and the file stays byte for byte the same.
   set = NewSet(oldKey.get(), false, nullptr);
   Write(Path("direct"), set, data);
   DataTransformAttrs_Destroy(set);
   std::string direct = testsupport::ReadAll(Path("direct"));
   m = DataTransformEnvelope_RecryptInPlace(Path("direct").c_str(), 0, oldKey.get(),
                                            newKey.get());
   EXPECT_EQ(Text(m), "No wrapped key present!\n");
   EXPECT_TRUE(testsupport::ReadAll(Path("direct")) == direct);
}

// Writing needs a correct method string, with an optional level in closed brackets. Reading is
// more lenient: "gzip(5" passes, as the level matters only for compressing. The name itself is
// matched with case, so GZIP is refused.
TEST(EnvelopeChains, CompressionMethodStrings)
{
   struct Case {
      const char *method;
      bool write;
      bool ok;
   } cases[] = {
      {"gzip", true, true},      {"zlib(0)", true, true},  {"gzipHeader(9)", true, true},
      {"gzip(x)", true, false},  {"gzip(5", true, false},  {"gzip(5)x", true, false},
      {"lz4", true, false},      {"gzip(5", false, true},  {"GZIP", false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      std::string stored;
      DataTransform *chain = c.write ? NewMemSink(&stored) : NewMemSource("");
      MsgList *m = nullptr;
      // The chain is passed by address so that the new stage can become its head. It is destroyed
      // afterwards in either case, so a refused push must leave it usable.
      EXPECT_EQ(DataTransformEnvelope_PushCompression(c.method, c.write, &chain, &m), c.ok);
      EXPECT_EQ(Text(m), c.ok ? "" : "The '" + std::string(c.method) +
                                        "' compression method is unknown.\n");
      DataTransform_Destroy(chain);
   }
}

/* ---- Crash dumps sealed for key-server locators ---- */

std::map<std::string, uint8_t> gServerKeys;   /* key id -> key fill */

// Plays the key server: looks up the locator's key id and answers with the exported text of a
// raw-key locator that holds the key. An unknown id returns false. The text is not freed here; it
// passes to the caller.
bool FollowFromTable(KeyLocatorState *, void *, KeyLocator *locator, uint8_t **keyData,
                     size_t *keyLength, void *)
{
   const char *keyId = KeyLocator_FQIDGetKeyId(locator);
   // The count comes before the lookup by [], which would otherwise insert an unknown id with fill
   // 0.
   if (keyId == nullptr || gServerKeys.count(keyId) == 0) {
      return false;
   }
   CryptoKey *key = MakeKey("AES-256", gServerKeys[keyId]);
   KeyLocator *raw = nullptr;
   char *text = nullptr;
   KeyLocator_CreateRawKey(key, &raw);
   KeyLocator_Export(raw, &text);
   KeyLocator_Destroy(raw);
   CryptoKey_Free(key);
   *keyData = reinterpret_cast<uint8_t *>(text);
   *keyLength = strlen(text);
   return true;
}

// The text depends only on the key id, as the server name is fixed, so tests can build it again to
// compare it with a stored key info.
std::string FqidText(const char *keyId)
{
   KeyLocator *locator = nullptr;
   EXPECT_EQ(KeyLocator_CreateFQID("server-1", keyId, &locator), KEYLOCATOR_ERROR_SUCCESS);
   char *text = nullptr;
   KeyLocator_Export(locator, &text);
   KeyLocator_Destroy(locator);
   std::string out = text;
   free(text);
   return out;
}

class CrashDumps : public Envelopes {
protected:
   void TearDown() override
   {
      // The follow function and the key table are global, so both are reset here; otherwise the
      // test that expects no key server could find one left by another test.
      KeyLocator_SetDefaultFollow(nullptr, nullptr);
      gServerKeys.clear();
      Envelopes::TearDown();
   }

   // Registers the fill under the key id and returns a description with the same fill. Following
   // the locator text then gives exactly the key the dump was sealed with.
   KeyInfoPtr ServerKey(const char *keyId, uint8_t fill)
   {
      gServerKeys[keyId] = fill;
      return Key("AES-256", fill, FqidText(keyId).c_str());
   }

   void WriteDump(const std::string &name, const DataTransformKeyInfo *key, bool wrap,
                  int64_t offset)
   {
      DataTransformAttrs *set = NewSet(key, wrap, nullptr, nullptr, "norvane.userworld.dump");
      Write(Path("tmp"), set, "dump of " + name);
      DataTransformAttrs_Destroy(set);
      // The envelope is written to a file of its own first, because Write starts at offset 0, and
      // is then placed behind offset filler bytes.
      testsupport::WriteAll(Path(name), std::string(static_cast<size_t>(offset), 'p') +
                                           testsupport::ReadAll(Path("tmp")));
      // Removed so that the directory scan meets only the files a test has named.
      unlink(Path("tmp").c_str());
   }

   std::string KeyInfoOf(const std::string &name, int64_t offset)
   {
      DataTransformAttrs *set = ReadSet(Path(name), offset);
      std::string info = set != nullptr ? Attr(set, DT_ATTR_KEY_INFO) : "";
      DataTransformAttrs_Destroy(set);
      // Cuts off the stored NUL for comparison with FqidText. The check for an empty string comes
      // first, since size() - 1 would wrap around.
      return info.empty() ? info : info.substr(0, info.size() - 1);
   }
};

// One run over a directory with a mix of files. A file that fails is reported, but it does not
// keep the others from being re-keyed.
TEST_F(CrashDumps, RecryptDirectory)
{
   KeyLocator_SetDefaultFollow(FollowFromTable, nullptr);
   KeyInfoPtr oldKey = ServerKey("old", 1);
   KeyInfoPtr newKey = ServerKey("new", 2);
   KeyInfoPtr otherKey = ServerKey("other", 3);
   std::string oldText = FqidText("old");
   std::string newText = FqidText("new");
   WriteDump("vmmcores-1.ve", oldKey.get(), true, 0);
   // This kind of dump has its envelope at offset 4096, unlike the vmmcores files, where it is at
   // 0.
   WriteDump("tqx-zdump.000", oldKey.get(), true, 4096);
   WriteDump("vmmcores-2.log", oldKey.get(), true, 0);        /* not a dump name */
   WriteDump("vmmcores-3.ve", otherKey.get(), true, 0);       /* another key */
   WriteDump("vmmcores-4.ve", oldKey.get(), false, 0);        /* no wrapped key */
   std::string skipped = testsupport::ReadAll(Path("vmmcores-2.log"));
   std::string other = testsupport::ReadAll(Path("vmmcores-3.ve"));

   MsgList *m = nullptr;
   EXPECT_FALSE(CoreDump_RecryptDirectory(dir_.c_str(), oldText.c_str(), newText.c_str(), &m));
   // The only failure is the dump without a wrapped key. The file sealed with another key is
   // passed over without a message and, like the one with a foreign name, keeps its bytes.
   EXPECT_EQ(Text(m), "No wrapped key present!\n"
                      "Recrypting of file '" + Path("vmmcores-4.ve") + "' failed.\n");

   EXPECT_EQ(KeyInfoOf("vmmcores-1.ve", 0), newText);
   EXPECT_EQ(KeyInfoOf("tqx-zdump.000", 4096), newText);
   EXPECT_EQ(Read(Path("vmmcores-1.ve"), newKey.get()), "dump of vmmcores-1.ve");
   EXPECT_EQ(Read(Path("tqx-zdump.000"), newKey.get(), 4096), "dump of tqx-zdump.000");
   // The bytes in front of the envelope must survive the rewriting of the header behind them.
   EXPECT_EQ(testsupport::ReadAll(Path("tqx-zdump.000")).substr(0, 4096), std::string(4096, 'p'));
   EXPECT_EQ(testsupport::ReadAll(Path("vmmcores-2.log")), skipped);
   EXPECT_EQ(testsupport::ReadAll(Path("vmmcores-3.ve")), other);
   EXPECT_EQ(KeyInfoOf("vmmcores-4.ve", 0), oldText);
}

// No follow function is installed here, so the table entry made by ServerKey is never consulted
// and the locator cannot be turned into a key. The file must stay as it was.
TEST_F(CrashDumps, WithoutKeyServerNothingChanges)
{
   KeyInfoPtr oldKey = ServerKey("old", 1);
   WriteDump("vmmcores-1.ve", oldKey.get(), true, 0);
   std::string before = testsupport::ReadAll(Path("vmmcores-1.ve"));
   std::string oldText = FqidText("old");
   std::string newText = FqidText("new");
   MsgList *m = nullptr;
   EXPECT_FALSE(CoreDump_RecryptDirectory(dir_.c_str(), oldText.c_str(), newText.c_str(), &m));
   EXPECT_EQ(Text(m), "Not available on this platform.\n"
                      "Recrypting of file '" + Path("vmmcores-1.ve") + "' failed.\n");
   EXPECT_EQ(testsupport::ReadAll(Path("vmmcores-1.ve")), before);

   m = nullptr;
   EXPECT_FALSE(CoreDump_RecryptDirectory("relative", oldText.c_str(), newText.c_str(), &m));
   EXPECT_EQ(Text(m), "One or more arguments are invalid.\n");
   m = nullptr;
   // A relative path is an invalid argument, but an absolute path that does not exist counts as
   // success with nothing to do.
   EXPECT_TRUE(CoreDump_RecryptDirectory(Path("missing").c_str(), oldText.c_str(),
                                         newText.c_str(), &m));
   EXPECT_EQ(m, nullptr);
}

TEST_F(CrashDumps, RingLocatorText)
{
   MsgList *m = nullptr;
   // A null ring and an empty one are both invalid arguments, and each adds its own message to the
   // list.
   EXPECT_EQ(CoreDump_GetRingLocatorText(nullptr, &m), nullptr);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(CoreDump_GetRingLocatorText(ring, &m), nullptr);
   EXPECT_EQ(Text(m), "One or more arguments are invalid.\n"
                      "One or more arguments are invalid.\n");
   m = nullptr;
   CryptoKey *raw = MakeKey("AES-256", 1);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, raw), KEYSAFE_ERROR_SUCCESS);
   // A ring that holds only a raw key is no error: the result is null and no message is added. A
   // caller has to look at the messages to tell the two apart.
   EXPECT_EQ(CoreDump_GetRingLocatorText(ring, &m), nullptr);   /* no key-server locator */
   EXPECT_EQ(m, nullptr);
   ASSERT_EQ(KeySafeUserRing_AddFQID(ring, "server-1", "old", nullptr), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddFQID(ring, "server-1", "new", nullptr), KEYSAFE_ERROR_SUCCESS);
   // With two key-server locators in the ring, the one added last is returned. The text is the
   // caller's to free.
   char *text = CoreDump_GetRingLocatorText(ring, &m);
   ASSERT_NE(text, nullptr) << Text(m);
   EXPECT_EQ(std::string(text), FqidText("new"));
   free(text);
   // Adding the key to the ring did not hand it over, so the test still frees it.
   CryptoKey_Free(raw);
   KeySafeUserRing_Destroy(ring);
}

}  // namespace
