#include "settings/Settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "Certificates.h"
#include "TemporaryFolder.h"

namespace {

using namespace std::string_literals;
using Lumo::BrokerSettings;
using Lumo::Settings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { m_variables["LUMO_THING_ID"] = "tv"; }

  std::optional<Settings> read() {
    const auto environment = [this](const char* name) {
      const auto found = m_variables.find(name);
      return found == m_variables.end() ? nullptr : found->second.c_str();
    };
    m_error.clear();
    std::optional<Settings> settings = Settings::Read(environment, m_error);
    EXPECT_EQ(settings.has_value(), m_error.empty());
    return settings;
  }
  BrokerSettings readBroker(const std::string& url) {
    m_variables["LUMO_BROKER"] = url;
    const auto settings = read();
    EXPECT_TRUE(settings) << m_error;
    return settings && settings->Broker() ? *settings->Broker() : BrokerSettings();
  }
  std::string errorOf(const std::string& variable, const std::string& value) {
    const auto before = m_variables;
    m_variables[variable] = value;
    EXPECT_FALSE(read()) << variable << "=" << value;
    m_variables = before;
    return m_error;
  }

  const TemporaryFolder m_folder;
  std::map<std::string, std::string> m_variables;
  std::string m_error;
};

TEST_F(SettingsTest, WithoutVariablesOrWithEmptyOnesTheServiceIsOffline) {
  m_variables.clear();
  for (int i = 0; i < 2; ++i) {
    const auto settings = read();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->Broker());
    EXPECT_EQ(settings->RequestTimeout(), std::chrono::seconds(10));
    EXPECT_EQ(settings->HealthInterval(), std::chrono::minutes(1));
    EXPECT_EQ(settings->HealthFile(), "");
    for (const char* name :
         {"LUMO_BROKER", "LUMO_THING_ID", "LUMO_BROKER_CA", "LUMO_BROKER_CERT", "LUMO_BROKER_KEY",
          "LUMO_BROKER_USER", "LUMO_BROKER_PASSWORD_FILE", "LUMO_REQUEST_TIMEOUT_MS",
          "LUMO_HEALTH_FILE", "LUMO_HEALTH_INTERVAL_MS", "LUMO_ALLOW_PLAINTEXT"}) {
      m_variables[name] = "";
    }
  }
}

TEST_F(SettingsTest, ReadsTheBrokersAddress) {
  const auto read = [this](const std::string& url) {
    const BrokerSettings broker = readBroker(url);
    return broker.host + " " + std::to_string(broker.port) + (broker.tls ? " with TLS" : "");
  };
  EXPECT_EQ(read("mqtt://127.0.0.1"), "127.0.0.1 1883");
  EXPECT_EQ(read("mqtts://broker.example.com"), "broker.example.com 8883 with TLS");
  EXPECT_EQ(read("mqtts://[2001:db8::1]:65535"), "2001:db8::1 65535 with TLS");
  EXPECT_EQ(read("mqtt://[::1]"), "::1 1883");
}

TEST_F(SettingsTest, RefusesWhatIsNoAddress) {
  for (const char* url : {"localhost", "tcp://localhost", "MQTT://localhost", "mqtt:localhost",
                          "mqtt://", "mqtt://:1883", "mqtt://localhost:", "mqtt://localhost:0",
                          "mqtt://localhost:65536", "mqtt://localhost:18x", "mqtt://localhost:-1",
                          "mqtt://localhost/", "mqtt://a b", "mqtt://[localhost]", "mqtt://[::1",
                          "mqtt://::1", "mqtt://[::1]1883", "mqtt://localhost:1883:1"}) {
    EXPECT_THAT(errorOf("LUMO_BROKER", url), StartsWith("LUMO_BROKER: '" + std::string(url) + "'"));
  }
}

TEST_F(SettingsTest, NeverShowsAPasswordInTheAddress) {
  const std::string error = errorOf("LUMO_BROKER", "mqtt://me:secret@localhost");
  EXPECT_THAT(error, HasSubstr("LUMO_BROKER_PASSWORD_FILE"));
  EXPECT_THAT(error, Not(HasSubstr("secret")));
}

TEST_F(SettingsTest, PlainTextStaysOnTheMachineUnlessItIsAllowed) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "[::1]"}) {
    readBroker("mqtt://"s + host);
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "127.0.0.1.example.com",
                           "localhost.example.com", "[::2]", "tv", "127.1"}) {
    const std::string url = "mqtt://"s + host;
    EXPECT_THAT(errorOf("LUMO_BROKER", url), HasSubstr("LUMO_ALLOW_PLAINTEXT=1"));
    readBroker("mqtts://"s + host);
  }
  m_variables["LUMO_ALLOW_PLAINTEXT"] = "0";
  EXPECT_THAT(errorOf("LUMO_BROKER", "mqtt://10.0.0.1"), StartsWith("LUMO_BROKER: "));
  m_variables["LUMO_ALLOW_PLAINTEXT"] = "1";
  EXPECT_EQ(readBroker("mqtt://10.0.0.1").host, "10.0.0.1");
  EXPECT_THAT(errorOf("LUMO_ALLOW_PLAINTEXT", "yes"), StartsWith("LUMO_ALLOW_PLAINTEXT: 'yes'"));
}

TEST_F(SettingsTest, ChecksTheThingsName) {
  m_variables["LUMO_BROKER"] = "mqtt://localhost";
  for (const std::string& id : {"a"s, "A-z_0.9"s, std::string(64, 'x')}) {
    m_variables["LUMO_THING_ID"] = id;
    EXPECT_EQ(readBroker("mqtt://localhost").thingId, id);
  }
  for (const std::string& id : {std::string(65, 'x'), "a/b"s, "a b"s, "+"s, "\xC3\xA9"s, "a:b"s}) {
    EXPECT_THAT(errorOf("LUMO_THING_ID", id), StartsWith("LUMO_THING_ID: '" + id + "'"));
  }
}

TEST_F(SettingsTest, TheThingsNameIsTheHostNameOrAnErrorThatSaysSo) {
  std::array<char, 256> host{};
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  m_variables.erase("LUMO_THING_ID");
  m_variables["LUMO_BROKER"] = "mqtt://localhost";
  const auto settings = read();
  if (settings) {
    EXPECT_EQ(settings->Broker()->thingId, host.data());
  } else {
    EXPECT_THAT(m_error, HasSubstr("host name '" + std::string(host.data()) + "'"));
  }
}

TEST_F(SettingsTest, ChecksTheTlsFiles) {
  const Certificates certificates(m_folder.Path(), "authority");
  const std::string file = certificates.Path("ca.crt");
  const std::string key = certificates.Path("ca.key");
  m_variables["LUMO_BROKER"] = "mqtt://localhost";
  EXPECT_EQ(errorOf("LUMO_BROKER_CA", file), "LUMO_BROKER_CA: needs mqtts://");
  m_variables["LUMO_BROKER_KEY"] = key;
  EXPECT_EQ(errorOf("LUMO_BROKER_CERT", file), "LUMO_BROKER_CERT: needs mqtts://");
  m_variables.erase("LUMO_BROKER_KEY");
  m_variables["LUMO_BROKER"] = "mqtts://localhost";
  EXPECT_EQ(errorOf("LUMO_BROKER_CERT", file), "LUMO_BROKER_CERT: needs LUMO_BROKER_KEY");
  EXPECT_EQ(errorOf("LUMO_BROKER_KEY", key), "LUMO_BROKER_KEY: needs LUMO_BROKER_CERT");
  m_variables["LUMO_BROKER_CA"] = m_variables["LUMO_BROKER_CERT"] = file;
  m_variables["LUMO_BROKER_KEY"] = key;
  const BrokerSettings broker = readBroker("mqtts://localhost");
  EXPECT_EQ(broker.authorityFile, file);
  EXPECT_EQ(broker.certificateFile, file);
  EXPECT_EQ(broker.keyFile, key);
  const std::string garbage = m_folder.Write("garbage", "x");
  for (const std::string name : {"LUMO_BROKER_CA", "LUMO_BROKER_CERT", "LUMO_BROKER_KEY"}) {
    EXPECT_THAT(errorOf(name, m_folder.Path() / "missing"), StartsWith(name + ": cannot read '"));
    EXPECT_THAT(errorOf(name, garbage), StartsWith(name + ": '" + garbage + "' "));
  }
}

TEST_F(SettingsTest, ReadsThePasswordFromItsFileWithoutTheLineFeed) {
  m_variables["LUMO_BROKER_USER"] = "me";
  m_variables["LUMO_BROKER_PASSWORD_FILE"] = m_folder.Write("password", "top secret \n");
  const BrokerSettings broker = readBroker("mqtt://localhost");
  EXPECT_EQ(broker.user, "me");
  EXPECT_EQ(broker.password, "top secret ");
  m_folder.Write("password", "no line feed");
  EXPECT_EQ(readBroker("mqtt://localhost").password, "no line feed");
  m_folder.Write("password", std::string(65535, 'p') + "\n");
  EXPECT_EQ(readBroker("mqtt://localhost").password.size(), 65535U);
}

TEST_F(SettingsTest, ChecksThePasswordFile) {
  m_variables["LUMO_BROKER_USER"] = "me";
  const char* const name = "LUMO_BROKER_PASSWORD_FILE";
  EXPECT_THAT(errorOf(name, m_folder.Path() / "missing"), HasSubstr("cannot read '"));
  EXPECT_THAT(errorOf(name, m_folder.Path()), StartsWith(name));
  EXPECT_THAT(errorOf(name, m_folder.Write("empty", "\n")), HasSubstr("is empty"));
  EXPECT_THAT(errorOf(name, m_folder.Write("nul", "a\0b"s)), HasSubstr("no password"));
  EXPECT_THAT(errorOf(name, m_folder.Write("long", std::string(65536, 'p'))),
              HasSubstr("no password"));
  m_variables.erase("LUMO_BROKER_USER");
  EXPECT_EQ(errorOf(name, m_folder.Write("good", "secret")),
            "LUMO_BROKER_PASSWORD_FILE: needs LUMO_BROKER_USER");
}

TEST_F(SettingsTest, ChecksTheTimeOut) {
  const char* const name = "LUMO_REQUEST_TIMEOUT_MS";
  for (const int time : {100, 600'000}) {
    m_variables[name] = std::to_string(time);
    const auto settings = read();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->RequestTimeout(), std::chrono::milliseconds(time));
  }
  for (const char* time :
       {"99", "600001", "-100", "1e3", "100ms", " 100", "99999999999999999999"}) {
    EXPECT_THAT(errorOf(name, time), StartsWith(std::string(name) + ": '" + time + "'"));
  }
}

TEST_F(SettingsTest, ChecksTheIntervalOfTheHealth) {
  const char* const name = "LUMO_HEALTH_INTERVAL_MS";
  for (const int time : {100, 86'400'000}) {
    m_variables[name] = std::to_string(time);
    const auto settings = read();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->HealthInterval(), std::chrono::milliseconds(time));
  }
  for (const char* time : {"99", "86400001", "60s"}) {
    EXPECT_THAT(errorOf(name, time), StartsWith(std::string(name) + ": '" + time + "'"));
  }
}

TEST_F(SettingsTest, TheFileOfTheHealthIsAPathThatTheCollectorTakesWhetherItCanBeWrittenOrNot) {
  const char* const name = "LUMO_HEALTH_FILE";
  m_variables[name] = "/nowhere/tv.prom";
  const auto settings = read();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->HealthFile(), "/nowhere/tv.prom");
  for (const char* path : {"tv.prom", "/run/tv.txt", ".prom", "/run/tv.prom.new", "/"}) {
    EXPECT_EQ(errorOf(name, path), std::string(name) + ": '" + path +
                                       "' is not a path that begins with / and ends with .prom");
  }
}

TEST(SettingsNamesTest, AVariableThatIsNoSettingIsFoundAndNoOther) {
  const char* const environment[] = {"PATH=/bin",
                                     "LUMO",
                                     "XLUMO_BROKER=",
                                     "LUMO_ALLOW_PLAINTEXT=1",
                                     "LUMO_BROKER=mqtt://localhost",
                                     "LUMO_BROKER_CA",
                                     "LUMO_BROKER_CAFILE=/ca",
                                     "LUMO_BROKER_CERT=",
                                     "LUMO_BROKER_KEY=",
                                     "LUMO_BROKER_PASSWORD_FILE=",
                                     "LUMO_BROKER_USER=a=b",
                                     "LUMO_HEALTH_FILE=",
                                     "LUMO_HEALTH_INTERVAL_MS=",
                                     "LUMO_REQUEST_TIMEOUT=1000",
                                     "LUMO_REQUEST_TIMEOUT_MS=",
                                     "LUMO_THING_ID=tv",
                                     "LUMO_=",
                                     nullptr};
  EXPECT_THAT(Settings::FindUnknown(environment),
              ElementsAre("LUMO_BROKER_CAFILE", "LUMO_REQUEST_TIMEOUT", "LUMO_"));
  EXPECT_THAT(Settings::FindUnknown(nullptr), ElementsAre());
}

TEST_F(SettingsTest, AWrongVariableIsAnErrorWithoutABrokerToo) {
  EXPECT_THAT(errorOf("LUMO_THING_ID", "a b"), StartsWith("LUMO_THING_ID"));
  EXPECT_THAT(errorOf("LUMO_BROKER_CA", m_folder.Path()), StartsWith("LUMO_BROKER_CA"));
}

}  // namespace
