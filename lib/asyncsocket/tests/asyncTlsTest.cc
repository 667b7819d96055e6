/*
 * An asynchronous socket over our TLS server, with s_client verifying it.
 */
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "asyncsocket/asyncsocket.h"
#include "asyncsocket/tests/asyncSocketTestUtil.h"
#include "system/hostPath.h"
#include "preferences/preference.h"
#include "ssl/ssl.h"

namespace {

class AsyncTlsTest : public asocktest::AsyncSocketTest {
protected:
   void SetUp() override
   {
      asocktest::AsyncSocketTest::SetUp();
      ASSERT_TRUE(certs_.Make(dir_));
      HostPath_SetRoot(dir_.c_str());
      Preference_InitNoUserFiles();
      Preference_SetNonPersistent(("tls.serverCertificateFile=" + certs_.serverCert).c_str(),
                                  true);
      Preference_SetNonPersistent(("tls.serverKeyFile=" + certs_.serverKey).c_str(), true);
      SSL_Init(nullptr, nullptr, nullptr);
   }

   void TearDown() override
   {
      SSL_Exit();
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      asocktest::AsyncSocketTest::TearDown();
   }

   ssltest::Certs certs_;
};

TEST_F(AsyncTlsTest, DataFlowsBothWaysOverAcceptedSession)
{
   int port = 0;
   int lfd = ssltest::ListenLoopback(&port);
   ASSERT_GE(lfd, 0);
   peer_ = ssltest::Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                           "-CAfile", certs_.ca, "-verify_return_error", "-verify_hostname",
                           "localhost", "-servername", "localhost", "-quiet"});
   int fd = accept(lfd, nullptr, nullptr);
   close(lfd);
   ASSERT_GE(fd, 0);
   SSLSock *sock = SSL_New(fd, true);
   ASSERT_TRUE(SSL_Accept(sock));
   AsyncSocketPollParams p = Params();
   int error = -1;
   asock_ = AsyncSocket_AttachToSSLSock(sock, &p, &error);
   ASSERT_NE(asock_, nullptr);
   ASSERT_EQ(AsyncSocket_SetErrorFn(asock_, asocktest::OnError, &rec_), 0);

   char hello[] = "from-server\n";
   ASSERT_EQ(AsyncSocket_Send(asock_, hello, (int)strlen(hello), nullptr, nullptr), 0);
   EXPECT_NE(ssltest::ReadUntil(peer_.out, "from-server").find("from-server"),
             std::string::npos);

   char buf[12];
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf, 6, asocktest::OnRecv, &rec_), 0);
   ASSERT_EQ(write(peer_.in, "from-client\n", 12), 12);
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 1; }));
   ASSERT_EQ(AsyncSocket_Recv(asock_, buf + 6, 6, asocktest::OnRecv, &rec_), 0);
   ASSERT_TRUE(Pump([&] { return rec_.received.size() == 2; }));
   EXPECT_EQ(rec_.received[0] + rec_.received[1], "from-client\n");
   EXPECT_TRUE(rec_.errors.empty());
   EXPECT_EQ(AsyncSocket_RecvPassedFd(asock_, buf, 1, asocktest::OnRecv, &rec_), ASOCKERR_INVAL);
   AsyncSocket_Close(asock_);
   asock_ = nullptr;
   int status = ssltest::Finish(peer_);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
