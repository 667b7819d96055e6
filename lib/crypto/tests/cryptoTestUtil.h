/*
 * Helpers of the crypto tests: hex texts, keys, a scratch directory, and running
 * the independent references (the openssl command line, python3 with
 * python3-cryptography) as child processes with hex arguments only.
 */
#ifndef CRYPTO_TESTS_CRYPTOTESTUTIL_H
#define CRYPTO_TESTS_CRYPTOTESTUTIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "testsupport/testFiles.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t *data, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < length; i++) {
      out += digits[data[i] >> 4];
      out += digits[data[i] & 0xf];
   }
   return out;
}

inline std::string Hex(const Bytes &b)
{
   return Hex(b.data(), b.size());
}

/* A hex argument for a command line; quoted so that empty bytes stay an
 * argument. */
inline std::string HexArg(const Bytes &b)
{
   return "'" + Hex(b) + "'";
}

inline Bytes Unhex(const std::string &text)
{
   Bytes out;
   for (size_t i = 0; i + 1 < text.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
   }
   return out;
}

inline Bytes Pattern(size_t length, uint8_t seed)
{
   Bytes out(length);
   for (size_t i = 0; i < length; i++) {
      out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
   }
   return out;
}

inline const CryptoCipher *Cipher(const char *name)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(name, &cipher), CRYPTO_ERROR_SUCCESS) << name;
   return cipher;
}

/* A key of the named cipher holding exactly these bytes. */
inline CryptoKey *MakeKey(const char *cipherName, const Bytes &bytes)
{
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(Cipher(cipherName), bytes.data(), bytes.size(), &key),
             CRYPTO_ERROR_SUCCESS);
   return key;
}

/* Output of a shell command (stdout only); status receives the exit code. */
inline std::string RunCommand(const std::string &command, int *status = nullptr)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return out;
   }
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
      out.append(buffer, n);
   }
   int rc = pclose(p);
   if (status != nullptr) {
      *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
   }
   return out;
}

inline std::string Trim(std::string s)
{
   while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
      s.pop_back();
   }
   return s;
}

/* Hex as the openssl command line prints it ("AB:CD" or "ABCD") in lower
 * case without separators. */
inline std::string HexNorm(const std::string &text)
{
   std::string out;
   for (char c : Trim(text)) {
      if (c != ':') {
         out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
   }
   return out;
}

/* A scratch directory for one test, removed with its files. */
class ScratchDir {
public:
   ScratchDir()
   {
      char templ[] = "/tmp/cryptotest.XXXXXX";
      char *dir = mkdtemp(templ);
      EXPECT_NE(dir, nullptr);
      path_ = dir == nullptr ? "/tmp" : dir;
   }
   ~ScratchDir()
   {
      if (!testsupport::RemoveTree(path_)) {
         ADD_FAILURE() << "cannot remove " << path_;
      }
   }
   std::string Write(const std::string &name, const uint8_t *data, size_t length)
   {
      std::string file = path_ + "/" + name;
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(length));
      return file;
   }
   std::string Write(const std::string &name, const Bytes &data)
   {
      return Write(name, data.data(), data.size());
   }

private:
   std::string path_;
};

inline std::string Reference(const std::string &arguments, int *status = nullptr)
{
   return Trim(RunCommand("/usr/bin/python3 " NORVANE_TEST_DATA "/cryptoReference.py " + arguments,
                   status));
}

}  // namespace cryptotest

#endif
