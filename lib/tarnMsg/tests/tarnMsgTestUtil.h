// Helpers of the automation message tests: hex texts, the independent
// Python encoder (tarnWire.py) run as a child, and messages built byte by
// byte.
#ifndef CASTWELLMSG_TESTS_CASTWELLTESTUTIL_H
#define CASTWELLMSG_TESTS_CASTWELLTESTUTIL_H

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnMsg/tarnMsg.h"
#include "log/tests/logCapture.h"

namespace castwelltest {

inline std::string Hex(const void *data, size_t length)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   const uint8_t *p = static_cast<const uint8_t *>(data);
   for (size_t i = 0; i < length; i++) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
   }
   return out;
}

inline std::string Hex(const std::string &bytes)
{
   return Hex(bytes.data(), bytes.size());
}

inline std::string FromHex(const std::string &hex)
{
   std::string out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
   }
   return out;
}

// tarnWire.py's one line of output (without its newline).
inline std::string Wire(const std::vector<std::string> &args)
{
   int fds[2];
   EXPECT_EQ(pipe(fds), 0);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<std::string> words = args;
      words.insert(words.begin(), NORVANE_TEST_DATA "/tarnWire.py");
      words.insert(words.begin(), PYTHON3_PATH);
      std::vector<char *> argv;
      for (std::string &w : words) {
         argv.push_back(w.data());
      }
      argv.push_back(nullptr);
      execv(PYTHON3_PATH, argv.data());
      _exit(127);
   }
   close(fds[1]);
   std::string out;
   char buffer[4096];
   ssize_t n;
   while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<size_t>(n));
   }
   close(fds[0]);
   int status = 0;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

// Attaches a capture and drops the lines logged before it (the log hands
// its waiting lines to the first output it gets).
inline void Attach(logtest::Capture &capture)
{
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   Log("castwell test\n");
   capture.lines.clear();
}

// A message built by hand: a 51-byte header and whatever follows.
struct Bytes {
   std::string data;

   explicit Bytes(size_t size = TARN_MSG_HEADER_SIZE) : data(size, '\0') {}
   Bytes &U8(size_t at, uint8_t v)
   {
      data[at] = static_cast<char>(v);
      return *this;
   }
   Bytes &U16(size_t at, uint16_t v)
   {
      memcpy(&data[at], &v, sizeof v);
      return *this;
   }
   Bytes &U32(size_t at, uint32_t v)
   {
      memcpy(&data[at], &v, sizeof v);
      return *this;
   }
   // A well-formed header: request or response, the given body and
   // credential lengths, totalLength covering them.
   static Bytes Header(bool request, uint32_t body = 0, uint32_t credential = 0)
   {
      Bytes b(TARN_MSG_HEADER_SIZE + body + credential);
      b.U32(0, TARN_MSG_MAGIC).U16(4, 5).U32(6, TARN_MSG_HEADER_SIZE + body + credential);
      b.U32(10, TARN_MSG_HEADER_SIZE).U32(14, body).U32(18, credential);
      b.U8(22, request ? 1 : 0);
      return b;
   }
   const void *p() const { return data.data(); }
   size_t size() const { return data.size(); }
};

}  // namespace castwelltest

#endif
