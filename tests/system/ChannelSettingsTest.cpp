// The settings of the device service, as the host's environment has them.
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <ostream>
#include <string>

#include "ChannelTest.h"

namespace {

class ChannelSettingsTest : public ChannelTest {};

TEST_F(ChannelSettingsTest, WithoutABrokerEverythingLocalWorks) {
  const auto host = StartReadyHost();  // which nobody tells of a broker
  const auto app = NewClient();
  EXPECT_EQ("1\n", Setting(kStatusKey));
  EXPECT_EQ("(-20,)", Register(*app, "nobody"));
  EXPECT_EQ("(0,)", Register(*app, "qz"));
  EXPECT_EQ("(0,)", SendData(*app, "qz", "42"));
  EXPECT_EQ("(false,)", CloudConnection(*app));
  EXPECT_EQ("('',)", app->Call("get_thing_information").get().value);
  EXPECT_EQ("(0,)", Unregister(*app, "qz"));
  EXPECT_EQ("(-20,)", SendData(*app, "qz", "43"));
  EXPECT_EQ(0, host->End(SIGTERM));
  EXPECT_EQ(0U, CountOf(" E LUMO: ", host->Errors())) << host->Errors();
  EXPECT_EQ(0U, CountOf("[mqtt] status: ", host->Errors())) << host->Errors();
}

TEST_F(ChannelSettingsTest, TheThingIsNamedAfterTheMachineByDefault) {
  std::array<char, HOST_NAME_MAX + 1> name{};
  ASSERT_EQ(0, gethostname(name.data(), name.size()));
  CloudClient cloudOfTheMachine(broker.Port(), name.data());
  const auto host = StartLocally({{"LUMO_THING_ID", ""}});
  EXPECT_TRUE(cloudOfTheMachine.WaitFor("status", kOnline)) << host->Errors();
  EXPECT_TRUE(cloudOfTheMachine.WaitForProperty("signupInfo"));
  EXPECT_EQ(0, cloudOfTheMachine.Result("get", "[]"));
}

TEST_F(ChannelSettingsTest, AThingMayHaveTheLongestAndOddestName) {
  const std::string thing = "A-z_0.9" + std::string(57, 'x');
  CloudClient itsCloud(broker.Port(), thing);
  const auto host = StartLocally({{"LUMO_THING_ID", thing}});
  EXPECT_TRUE(itsCloud.WaitFor("status", kOnline)) << host->Errors();
  EXPECT_EQ(0, itsCloud.Result("get", "[]"));
}

TEST_F(ChannelSettingsTest, PlainTextGoesToAnotherMachineOnlyWhenThatIsAllowed) {
  // Not a loopback address by its number, but nobody else's either.
  const std::string address = "mqtt://0.0.0.0:" + std::to_string(broker.Port());
  for (const char* allowed : {"", "0"}) {
    HostProcess::Environment variables = ChannelVariables();
    variables["LUMO_BROKER"] = address;
    variables["LUMO_ALLOW_PLAINTEXT"] = allowed;
    HostProcess host({ADC_HOST_FILE, ADC_PLUGIN_FILE}, variables);
    EXPECT_TRUE(
        host.WaitForError(" E LUMO: LUMO_BROKER: mqtt:// to '0.0.0.0' would go over the "
                          "network in plain text"))
        << host.Errors();
    EXPECT_EQ(0, host.End(SIGTERM));
  }
  EXPECT_TRUE(cloud.Received("status").empty());
  const auto host = StartChannel({{"LUMO_BROKER", address}, {"LUMO_ALLOW_PLAINTEXT", "1"}});
  EXPECT_EQ(0, cloud.Result("get", "[]"));
}

struct Wrong {
  const char* test;
  const char* variable;
  std::string value;
  const char* complaint;  // in the line that names the variable

  friend void PrintTo(const Wrong& wrong, std::ostream* out) {
    *out << wrong.variable << "=" << wrong.value;
  }
};

class ChannelWrongSettingTest : public ChannelTest, public ::testing::WithParamInterface<Wrong> {};

TEST_P(ChannelWrongSettingTest, IsOneErrorLineAndNoChannel) {
  HostProcess::Environment variables = ChannelVariables();
  variables[GetParam().variable] = GetParam().value;
  HostProcess host({ADC_HOST_FILE, ADC_PLUGIN_FILE}, variables);
  EXPECT_TRUE(host.WaitForError("Initialize: false\n")) << host.Errors();
  EXPECT_EQ("0\n", Setting(kStatusKey));
  EXPECT_EQ("", NewClient()->OwnerOf(kBusName));
  EXPECT_EQ(0, host.End(SIGTERM));
  EXPECT_EQ("", host.Output());
  const std::string errors = host.Errors();
  EXPECT_EQ(1U, CountOf(" E LUMO: ", errors)) << errors;
  const std::string start = " E LUMO: " + std::string(GetParam().variable) + ": ";
  const auto line = errors.find(start);
  ASSERT_NE(std::string::npos, line) << errors;
  const std::string said = errors.substr(line, errors.find('\n', line) - line);
  EXPECT_NE(std::string::npos, said.find(GetParam().complaint)) << said;
  // Somebody may have put a password there.
  EXPECT_EQ(std::string::npos, errors.find("secret")) << errors;
  EXPECT_TRUE(cloud.Received("status").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ChannelWrongSettingTest,
    ::testing::Values(
        Wrong{"Scheme", "LUMO_BROKER", "http://127.0.0.1", "'http://127.0.0.1' is not mqtt://"},
        Wrong{"NoHost", "LUMO_BROKER", "mqtt://", "'mqtt://' is not mqtt://"},
        Wrong{"Port", "LUMO_BROKER", "mqtt://127.0.0.1:65536", "is not mqtt://host[:port]"},
        Wrong{"PasswordInAddress", "LUMO_BROKER", "mqtt://me:secret@127.0.0.1",
              "takes no user and no password"},
        Wrong{"PlainText", "LUMO_BROKER", "mqtt://broker.example", "in plain text"},
        Wrong{"ThingWithASlash", "LUMO_THING_ID", "a/b", "'a/b' is not 1 to 64 letters"},
        Wrong{"LongThing", "LUMO_THING_ID", std::string(65, 'x'), "x' is not 1 to 64 letters"},
        Wrong{"NoAuthority", "LUMO_BROKER_CA", "/nowhere/ca.crt", "'/nowhere/ca.crt'"},
        Wrong{"CertificateWithoutKey", "LUMO_BROKER_CERT", "/nowhere/my.crt",
              "needs LUMO_BROKER_KEY"},
        Wrong{"KeyWithoutCertificate", "LUMO_BROKER_KEY", "/nowhere/my.key",
              "needs LUMO_BROKER_CERT"},
        Wrong{"PasswordWithoutUser", "LUMO_BROKER_PASSWORD_FILE", "/nowhere/password",
              "needs LUMO_BROKER_USER"},
        Wrong{"ShortTime", "LUMO_REQUEST_TIMEOUT_MS", "99", "from 100 to 600000"},
        Wrong{"LongTime", "LUMO_REQUEST_TIMEOUT_MS", "600001", "from 100 to 600000"},
        Wrong{"NoTime", "LUMO_REQUEST_TIMEOUT_MS", "10s", "'10s' is not a number of milliseconds"},
        Wrong{"Allowance", "LUMO_ALLOW_PLAINTEXT", "yes", "'yes' is neither 0 nor 1"}),
    [](const ::testing::TestParamInfo<Wrong>& wrong) { return wrong.param.test; });

}  // namespace
