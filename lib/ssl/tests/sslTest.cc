/*
 * TLS handshakes against the openssl command: our server with s_client,
 * our verifying client with s_server, certificates made at test time.
 */
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "preferences/preference.h"
#include "ssl/ssl.h"
#include "ssl/tests/sslTestUtil.h"

namespace {

// Runs the socket layer against real openssl processes over loopback TCP. Certificates are made
// once for a suite and shared through a static pointer, while the settings and the layer's global
// state are set up and dropped around each test. The accept tests listen first, spawn s_client and
// take the connection; the parameterised connect tests spawn s_server and dial it. Settings must
// be in place before the handshake, because the server context is cached at the first accept.
class SSLTest : public filetest::TempDirTest {
protected:
   static void SetUpTestSuite()
   {
      // Writes to a child's pipe may find the child gone; ignoring the signal turns that into a
      // failed assertion instead of the end of the test program.
      signal(SIGPIPE, SIG_IGN);
      char tmpl[] = "/tmp/ssltest-certs-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      certs_ = new ssltest::Certs;
      ASSERT_TRUE(certs_->Make(tmpl));
   }

   // rmdir removes empty directories only, so the files go first. The derived connect suite
   // inherits this pair of functions and makes its own set of certificates.
   static void TearDownTestSuite()
   {
      for (const std::string &name : filetest::List(certs_->dir)) {
         unlink((certs_->dir + "/" + name).c_str());
      }
      rmdir(certs_->dir.c_str());
      delete certs_;
   }

   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      HostPath_SetRoot(dir_.c_str());
      Preference_InitNoUserFiles();
      SSL_Init(nullptr, nullptr, nullptr);
   }

   // Undoes SetUp in reverse. SSL_Exit matters between tests: a server context cached with a
   // certificate would otherwise make the test without one succeed.
   void TearDown() override
   {
      SSL_Exit();
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      filetest::TempDirTest::TearDown();
   }

   static void Set(const std::string &key, const std::string &value)
   {
      Preference_SetNonPersistent((key + "=" + value).c_str(), true);
   }

   void ConfigureServer()
   {
      Set("tls.serverCertificateFile", certs_->serverCert);
      Set("tls.serverKeyFile", certs_->serverKey);
   }

   /* s_client verifying our server against the test CA. */
   static ssltest::Child StartClient(int port)
   {
      // -verify_return_error makes the client abort when our certificate does not verify, so a
      // completed accept also proves the verification. -quiet keeps session details out of the
      // output and stops the client from quitting when its input closes.
      return ssltest::Spawn({"openssl", "s_client", "-connect",
                             "127.0.0.1:" + std::to_string(port), "-CAfile", certs_->ca,
                             "-verify_return_error", "-verify_hostname", "localhost",
                             "-servername", "localhost", "-quiet"});
   }

   static ssltest::Certs *certs_;
};

ssltest::Certs *SSLTest::certs_ = nullptr;

TEST_F(SSLTest, AcceptVerifiedByClientAndCarriesDataBothWays)
{
   ConfigureServer();
   int port = 0;
   // Listening before the client starts lets its connection queue until accept is reached.
   int lfd = ssltest::ListenLoopback(&port);
   ASSERT_GE(lfd, 0);
   ssltest::Child c = StartClient(port);
   int fd = accept(lfd, nullptr, nullptr);
   ASSERT_GE(fd, 0);
   SSLSock *sock = SSL_New(fd, true);
   ASSERT_TRUE(SSL_Accept(sock));
   EXPECT_TRUE(SSL_IsEncrypted(sock));

   const char hello[] = "from-server\n";
   ASSERT_EQ(SSL_Write(sock, hello, strlen(hello)), (ssize_t)strlen(hello));
   // The pipe carries the client's standard error as well, so the text is searched for rather than
   // compared.
   EXPECT_NE(ssltest::ReadUntil(c.out, "from-server").find("from-server"), std::string::npos);

   ASSERT_EQ(write(c.in, "from-client\n", 12), 12);
   std::string got;
   char buf[64];
   // A stream may deliver the line in pieces. The handshake restored the descriptor's blocking
   // mode, so SSL_Read waits here instead of returning EAGAIN.
   while (got.find('\n') == std::string::npos) {
      ssize_t n = SSL_Read(sock, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, (size_t)n);
   }
   EXPECT_EQ(got, "from-client\n");
   // Closing our side is what ends the client, so it must come before Finish waits for it.
   SSL_Shutdown(sock);
   int status = ssltest::Finish(c);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   close(lfd);
}

TEST_F(SSLTest, WritingToAVanishedPeerFailsWithoutSignal)
{
   ConfigureServer();
   int port = 0;
   int lfd = ssltest::ListenLoopback(&port);
   ASSERT_GE(lfd, 0);
   ssltest::Child c = StartClient(port);
   int fd = accept(lfd, nullptr, nullptr);
   ASSERT_GE(fd, 0);
   SSLSock *sock = SSL_New(fd, true);
   ASSERT_TRUE(SSL_Accept(sock));
   // SIGKILL leaves the client no chance to send close_notify, and Finish waits until the process
   // is gone before the writes begin.
   kill(c.pid, SIGKILL);
   ssltest::Finish(c);
   int rc = filetest::RunChild([&] {
      // The suite ignores SIGPIPE, which would hide the very signal this test looks for, so the
      // default action is restored.
      signal(SIGPIPE, SIG_DFL);
      // The first writes can succeed until the peer's reset arrives, hence up to 100 tries a
      // millisecond apart. The result is 0 for the expected errors, 2 for another errno and 1 when
      // no write failed.
      for (int i = 0; i < 100; i++) {
         if (SSL_Write(sock, "x", 1) < 0) {
            return errno == EPIPE || errno == ECONNRESET ? 0 : 2;
         }
         usleep(1000);
      }
      return 1;
   });
   EXPECT_EQ(rc, 0);
   SSL_Shutdown(sock);
   close(lfd);
}

TEST_F(SSLTest, AcceptWithoutCertificateSourceFailsWithHandshakeFailure)
{
   int port = 0;
   int lfd = ssltest::ListenLoopback(&port);
   ASSERT_GE(lfd, 0);
   ssltest::Child c = StartClient(port);
   int fd = accept(lfd, nullptr, nullptr);
   ASSERT_GE(fd, 0);
   SSLSock *sock = SSL_New(fd, true);
   EXPECT_FALSE(SSL_Accept(sock));
   SSL_Shutdown(sock);
   // The empty text makes ReadUntil collect everything until the client closes its output, so the
   // alert is not missed.
   std::string out = ssltest::ReadUntil(c.out, "");
   EXPECT_NE(out.find("handshake failure"), std::string::npos) << out;
   int status = ssltest::Finish(c);
   EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   close(lfd);
}

TEST_F(SSLTest, SilentClientDoesNotHoldAcceptPastDeadline)
{
   ConfigureServer();
   Set(SSL_HANDSHAKE_TIMEOUT_KEY, "200");
   int port = 0;
   int lfd = ssltest::ListenLoopback(&port);
   ASSERT_GE(lfd, 0);
   // Connects at the TCP level and sends nothing, so the server waits for a first message that
   // does not come. After about 200 ms the deadline ends the accept.
   int cfd = ssltest::ConnectLoopback(port);
   ASSERT_GE(cfd, 0);
   int fd = accept(lfd, nullptr, nullptr);
   SSLSock *sock = SSL_New(fd, true);
   EXPECT_FALSE(SSL_Accept(sock));
   SSL_Shutdown(sock);
   close(cfd);
   close(lfd);
}

// One peer and the expected outcome. stranger takes precedence over expired when the certificate
// is chosen, and ok is the expected result of both SSL_Connect and SSL_IsEncrypted.
struct ConnectCase {
   const char *name;
   bool stranger;       // the server shows the self-signed stranger
   bool expired;        // the server shows the expired twin
   const char *host;
   const char *protocols;   // "tls.protocols", or NULL
   const char *serverFlag;  // extra s_server flag, or NULL
   bool ok;
   const char *logged;      // a text the failure's log shows, or NULL
};

/* Attached once for the whole program, so that no test leaves it dangling. */
logtest::Capture &Logged()
{
   static logtest::Capture *capture = [] {
      logtest::Capture *c = new logtest::Capture("ssltest");
      Log_AddOutput(&c->base);
      return c;
   }();
   return *capture;
}

// Found by GoogleTest when it prints a parameter, so a failure shows the case's name instead of
// raw bytes.
void PrintTo(const ConnectCase &k, std::ostream *os)
{
   *os << k.name;
}

class SSLConnectTest : public SSLTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(SSLConnectTest, VerifiesPeer)
{
   const ConnectCase &k = GetParam();
   if (k.protocols != nullptr) {
      Set("tls.protocols", k.protocols);
   }
   // Port 0 lets the kernel choose, and WaitAcceptPort reads the choice from the server's output.
   // The expired certificate was made for the same key as the valid one, so both use serverKey.
   std::vector<std::string> args = {
      "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
      "-cert", k.stranger ? certs_->strangerCert : k.expired ? certs_->expiredCert
                                                             : certs_->serverCert,
      "-key", k.stranger ? certs_->strangerKey : certs_->serverKey};
   if (k.serverFlag != nullptr) {
      args.push_back(k.serverFlag);
   }
   ssltest::Child s = ssltest::Spawn(args);
   int port = ssltest::WaitAcceptPort(s.out);
   ASSERT_GT(port, 0);
   ASSERT_TRUE(SSL_SetCALocation(certs_->ca.c_str(), nullptr));
   int fd = ssltest::ConnectLoopback(port);
   ASSERT_GE(fd, 0);
   SSLSock *sock = SSL_New(fd, true);
   {
      // Drops lines of earlier cases, which could otherwise satisfy the search below. The first
      // call of Logged also attaches the capture, so it must precede SSL_Connect.
      std::lock_guard<std::mutex> hold(Logged().linesLock);
      Logged().lines.clear();
   }
   EXPECT_EQ(SSL_Connect(sock, k.host), k.ok);
   EXPECT_EQ(SSL_IsEncrypted(sock), k.ok);
   if (k.logged != nullptr) {
      // OpenSSL's reason in words: its error strings were loaded in time.
      std::string all;
      for (const std::string &line : Logged().Texts()) {
         all += line;
      }
      EXPECT_NE(all.find(k.logged), std::string::npos) << all;
   }
   SSL_Shutdown(sock);
   // Terminates the server rather than relying on it to notice that a refused connection is over.
   ssltest::Finish(s, true);
}

// The two protocol cases pin the server to TLS 1.2: a minimum of "tls1.3" leaves no common
// version, while "TLSv1.2, tls1.3" gives a minimum of 1.2 and connects. "NoHostName" is refused
// before any TLS is spoken, so it expects no log text.
INSTANTIATE_TEST_SUITE_P(
   Peers, SSLConnectTest,
   ::testing::Values(
      ConnectCase{"SignedByCA", false, false, "localhost", nullptr, nullptr, true, nullptr},
      ConnectCase{"IpAddress", false, false, "127.0.0.1", nullptr, nullptr, true, nullptr},
      ConnectCase{"SelfSigned", true, false, "localhost", nullptr, nullptr, false,
                  "SSL routines::certificate verify failed"},
      ConnectCase{"WrongHost", false, false, "elsewhere.example", nullptr, nullptr, false,
                  "SSL routines::certificate verify failed"},
      ConnectCase{"Expired", false, true, "localhost", nullptr, nullptr, false,
                  "SSL routines::certificate verify failed"},
      ConnectCase{"BelowProtocols", false, false, "localhost", "tls1.3", "-tls1_2", false, nullptr},
      ConnectCase{"AtProtocols", false, false, "localhost", "TLSv1.2, tls1.3", "-tls1_2",
                  true, nullptr},
      ConnectCase{"NoHostName", false, false, "", nullptr, nullptr, false, nullptr}),
   [](const ::testing::TestParamInfo<ConnectCase> &info) { return info.param.name; });

} // namespace
