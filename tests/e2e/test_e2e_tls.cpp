// ctest-labels: threads e2e
// TLS to the broker: with a CA file the daemon checks the broker's
// certificate and host name; a broker it cannot verify gets no session.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "broker.h"
#include "mqtt_client.h"
#include "test_support.h"

using namespace testsupport;
using std::chrono::milliseconds;

namespace {

// Fourteen characters, the most of an ID that the daemon carries into its topics, so the app2dev
// topic built from this constant is the one it listens on.
const char kId[] = "TL0101TLSTEST1";

bool run_openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_quiet(argv) == 0;
}

// A CA and a broker certificate it signed for the given names.
struct Pki {
  // Holds the keys and certificates that ca(), cert() and key() point to. The tests declare the
  // Pki before the Broker and the Daemon, so it is destroyed after them.
  TempDir dir;
  // The steps depend on each other and && stops at the first failure: the CA signs itself, the
  // broker gets a key and a request, then the CA signs that request. The host names come in
  // through the extension file at signing time, and -nodes leaves the keys unencrypted so that
  // nothing asks for a pass phrase.
  bool make(const std::string &san) {
    const std::string d = dir.path() + "/";
    write_file(d + "ext", "subjectAltName=" + san + "\n");
    return run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                        d + "ca.crt", "-days", "2", "-subj", "/CN=carmaster test CA"}) &&
           run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
                        d + "server.csr", "-subj", "/CN=broker"}) &&
           run_openssl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
                        "-CAcreateserial", "-out", d + "server.crt", "-days", "2", "-extfile", d + "ext"});
  }
  std::string ca() const { return dir.file("ca.crt"); }
  std::string cert() const { return dir.file("server.crt"); }
  std::string key() const { return dir.file("server.key"); }
};

// The token expires an hour from now, so it stays valid through the retries of a test.
std::string pin_command(int pin, int val) {
  return "{\"head\":{\"message_type\":4},\"body\":{\"pwm_ctrl\":{},\"pin_setctrl\":{\"pin\":" + std::to_string(pin) +
         ",\"val\":" + std::to_string(val) + "},\"token\":\"tls-test-token\",\"token_time\":\"" +
         std::to_string(std::time(nullptr) + 3600) + "\"}}";
}

// carctl from the same build tree, with the broker password in its
// environment; its exit status.
int run_carctl(const Broker &broker, const std::vector<std::string> &args) {
  const std::string bin = CARMASTER_BINARY;
  // Replaces the file name of the daemon's path: /build/daemon gives /build/tools/carctl.
  std::vector<std::string> argv = {bin.substr(0, bin.rfind('/')) + "/tools/carctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = {"CARCTL_PASSWORD=" + broker.password("app"),
                                        "CARCTL_TOKEN=tls-test-token"};
  return run_quiet(argv, &env);
}

int last_level(const std::vector<TraceEvent> &trace, int pin) {
  // Stays -1 if the pin was never written, which differs from both levels, 0 and 1.
  int level = -1;
  for (auto &e : trace)
    if (e.op == "digitalWrite" && e.pin == pin) level = e.value;
  return level;
}

}  // namespace

TEST(TlsE2E, VerifiedBrokerCarriesCommands) {
  Pki pki;
  // Covers both the name and the loopback address, so the host name check passes whichever of the
  // two a client connects to.
  ASSERT_TRUE(pki.make("DNS:localhost,IP:127.0.0.1"));
  Broker broker;
  broker.use_tls(pki.cert(), pki.key());
  ASSERT_TRUE(broker.start());
  TempDir root;
  write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
  Daemon d(root.path());
  broker.configure(d);
  d.setenv("CARMASTER_BROKER_CAFILE", pki.ca());
  d.start();
  MqttClient app;
  ASSERT_TRUE(app.use_tls(pki.ca()));
  ASSERT_TRUE(app.connect(broker, "app"));
  EXPECT_TRUE(wait_until(
      [&] {
        // Sent again on each round, because the daemon drops commands in the first seconds after
        // its start.
        app.publish(std::string("app2dev/") + kId, pin_command(23, 1));
        std::this_thread::sleep_for(milliseconds(150));
        return last_level(d.trace(), 23) == 1;
      },
      milliseconds(15000)));
  // The command-line client speaks the same TLS.
  const std::vector<std::string> common = {"-H", "localhost", "-p", std::to_string(broker.port()), "-u", "app",
                                           "--cafile", pki.ca(), "-d", kId};
  std::vector<std::string> pin = {"pin", "22", "1"};
  pin.insert(pin.end(), common.begin(), common.end());
  // One call is enough, as the loop above has shown that the daemon takes commands. Pin 22 was not
  // used there, so its level can only come from carctl.
  EXPECT_EQ(run_carctl(broker, pin), 0);
  EXPECT_TRUE(wait_until([&] { return last_level(d.trace(), 22) == 1; }, milliseconds(3000)));
  d.stop();
}

TEST(TlsE2E, UnverifiableBrokersGetNoSession) {
  struct Case {
    const char *name;
    std::string san;     // names in the broker's certificate
    bool trust_own_ca;   // the daemon's CA file is the one that signed it
  };
  const Case cases[] = {
      {"certificate from another CA", "DNS:localhost,IP:127.0.0.1", false},
      {"certificate for another host", "DNS:elsewhere.example", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki, other;
    ASSERT_TRUE(pki.make(c.san));
    // Both CAs bear the same subject name but have different keys, so in the first case the
    // issuer's name matches and only the signature gives the certificate away.
    ASSERT_TRUE(other.make("DNS:localhost"));
    Broker broker;
    broker.use_tls(pki.cert(), pki.key());
    ASSERT_TRUE(broker.start());
    TempDir root;
    write_file(root.file("Deviceld.txt"), std::string(kId) + "\n");
    Daemon d(root.path());
    broker.configure(d);
    // With its own CA trusted, the second case has a valid chain and can fail only on the host
    // name.
    d.setenv("CARMASTER_BROKER_CAFILE", c.trust_own_ca ? pki.ca() : other.ca());
    d.start();
    EXPECT_TRUE(d.wait_for_log("A TLS error occurred.", milliseconds(8000)));
    EXPECT_EQ(d.log_text().find("Connection failed"), std::string::npos);
    // The TLS error alone would not show that the login was held back, so the broker's own log is
    // checked too.
    EXPECT_EQ(broker.log_count("u'device'"), 0) << "the broker saw the device log in";
    d.stop();
  }
}
