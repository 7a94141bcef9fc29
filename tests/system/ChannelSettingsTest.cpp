// The settings of the device service, as the host's environment has them.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ChannelTest.h"
#include "MqttPeer.h"

namespace {

class ChannelSettingsTest : public ChannelTest {};

using LocalSettingsTest = HostTest;  // nobody has asked for a broker

TEST_F(LocalSettingsTest, WithoutABrokerEverythingLocalWorks) {
  channel.StartLocally();
  const auto app = NewClient();
  EXPECT_EQ("1\n", Setting(kStatusKey));
  EXPECT_EQ("(-20,)", Register(*app, "nobody"));
  EXPECT_EQ("(0,)", Register(*app, "qz"));
  EXPECT_EQ("(0,)", SendData(*app, "qz", "42"));
  EXPECT_EQ("(false,)", CloudConnection(*app));
  EXPECT_EQ("('',)", ThingInformation(*app));
  EXPECT_EQ("(0,)", Unregister(*app, "qz"));
  EXPECT_EQ("(-20,)", SendData(*app, "qz", "43"));
  EXPECT_EQ(0, Host().End(SIGTERM));
  EXPECT_EQ(0U, CountOf(" E LUMO: ", Host().Errors()));
  EXPECT_EQ(0U, CountOf("[mqtt] status: ", Host().Errors()));
  EXPECT_EQ(1U, CountOf(" W LUMO: LUMO_BROKER is not set: nothing goes out\n", Host().Errors()));
}

TEST_F(ChannelSettingsTest, AMisspeltSettingIsAWarningAndNoMore) {
  StartChannel({{"LUMO_BROKER_CAFILE", "/etc/ca.pem"}});
  EXPECT_EQ(0, Host().End(SIGTERM));
  EXPECT_EQ(1U, CountOf(" W LUMO: LUMO_BROKER_CAFILE is no setting of this version: ignored\n",
                        Host().Errors()));
}

TEST_F(ChannelSettingsTest, TheThingHasTheLongestAndOddestNameOrThatOfTheMachineByDefault) {
  std::array<char, HOST_NAME_MAX + 1> name{};
  ASSERT_EQ(0, gethostname(name.data(), name.size()));
  const std::string oddest = "A-z_0.9" + std::string(57, 'x');
  for (const auto& [id, thing] :
       {std::pair(std::string(), std::string(name.data())), std::pair(oddest, oddest)}) {
    CloudClient itsCloud(broker.CloudPort(), thing, broker.Login());
    channel.Start(itsCloud, {{"LUMO_THING_ID", id}});
    EXPECT_EQ(0, itsCloud.Result("get", "[]"));
  }
}

TEST_F(ChannelSettingsTest, PlainTextGoesToAnotherMachineOnlyWhenThatIsAllowed) {
  // Not a loopback address by its number, but nobody else's either.
  const std::string address = "mqtt://0.0.0.0:" + std::to_string(broker.Port());
  for (const char* allowed : {"", "0"}) {
    channel.Launch({{"LUMO_BROKER", address}, {"LUMO_ALLOW_PLAINTEXT", allowed}});
    EXPECT_EQ(1, Host().Wait());
    EXPECT_EQ(0U, Host().Errors().find("qivo-thing: LUMO_BROKER: mqtt:// to '0.0.0.0' would go "
                                       "over the network in plain text"));
  }
  EXPECT_TRUE(cloud.Received("status").empty());
  StartChannel({{"LUMO_BROKER", address}, {"LUMO_ALLOW_PLAINTEXT", "1"}});
  EXPECT_EQ(0, cloud.Result("get", "[]"));
}

TEST_F(ChannelSettingsTest, AWrongSettingEndsTheHostWith1AndOneLineAndSoDoesCheck) {
  NOT_WITH_EJABBERD("each setting is tried without a password, which it wants");
  const struct {
    std::string variable;
    std::string value;
    std::string complaint;  // in the line that names the variable
  } mistakes[] = {
      {"LUMO_BROKER", "http://127.0.0.1", "'http://127.0.0.1' is not mqtt://"},
      {"LUMO_BROKER", "mqtt://", "'mqtt://' is not mqtt://"},
      {"LUMO_BROKER", "mqtt://127.0.0.1:65536", "is not mqtt://host[:port]"},
      {"LUMO_BROKER", "mqtt://me:secret@127.0.0.1", "takes no user and no password"},
      {"LUMO_BROKER", "mqtt://broker.example", "in plain text"},
      {"LUMO_THING_ID", "a/b", "'a/b' is not 1 to 64 letters"},
      {"LUMO_THING_ID", std::string(65, 'x'), "x' is not 1 to 64 letters"},
      {"LUMO_BROKER_CA", "/nowhere/ca.crt", "'/nowhere/ca.crt'"},
      {"LUMO_BROKER_CERT", "/nowhere/my.crt", "needs LUMO_BROKER_KEY"},
      {"LUMO_BROKER_KEY", "/nowhere/my.key", "needs LUMO_BROKER_CERT"},
      {"LUMO_BROKER_PASSWORD_FILE", "/nowhere/password", "needs LUMO_BROKER_USER"},
      {"LUMO_REQUEST_TIMEOUT_MS", "99", "from 100 to 600000"},
      {"LUMO_REQUEST_TIMEOUT_MS", "600001", "from 100 to 600000"},
      {"LUMO_REQUEST_TIMEOUT_MS", "10s", "'10s' is not a number of milliseconds"},
      {"LUMO_HEALTH_FILE", "health.prom", "'health.prom' is not a path that begins with /"},
      {"LUMO_HEALTH_INTERVAL_MS", "60 s", "'60 s' is not a number of milliseconds"},
      {"LUMO_ALLOW_PLAINTEXT", "yes", "'yes' is neither 0 nor 1"},
  };
  for (const auto& [variable, value, complaint] : mistakes) {
    SCOPED_TRACE(variable + "=" + value);
    channel.Launch({{variable, value}});
    EXPECT_EQ(1, Host().Wait());
    EXPECT_EQ("", NewClient()->OwnerOf(kBusName));
    EXPECT_EQ("", Host().Output());
    const std::string errors = Host().Errors();
    EXPECT_EQ(1U, CountOf("\n", errors)) << errors;
    EXPECT_EQ(0U, errors.find("qivo-thing: " + variable + ": ")) << errors;
    EXPECT_NE(std::string::npos, errors.find(complaint)) << errors;
    channel.Launch({{variable, value}}, {"--check", ADC_PLUGIN_FILE});
    EXPECT_EQ(1, Host().Wait());
    EXPECT_EQ("", Host().Output());
    EXPECT_EQ(errors, Host().Errors());
    // Somebody may have put a password there.
    EXPECT_EQ(std::string::npos, errors.find("secret")) << errors;
    EXPECT_TRUE(cloud.Received("status").empty());
  }
}

TEST_F(ChannelSettingsTest, AServiceThatIsWellLogsNothingAtTheLevelOfTheUnitAndItsTroubles) {
  NOT_WITH_EJABBERD("it keeps sessions in memory, so it cannot be stopped and go on");
  std::ifstream unit(ADC_UNIT_FILE);
  std::string level;
  const std::string setting = "Environment=DLOG_LEVEL=";
  for (std::string line; std::getline(unit, line);) {
    if (line.find(setting) == 0) level = line.substr(setting.size());
  }
  ASSERT_NE("", level);
  StartWithApp({{"DLOG_LEVEL", level}});
  EXPECT_EQ("(0,)", SendData(*app, "qz", "42"));
  EXPECT_TRUE(WaitForValueOfQz("42"));
  EXPECT_EQ("42", GetOfQz());
  EXPECT_EQ(0, cloud.Result("set", R"({"qz":"43"})"));
  EXPECT_EQ(1U, WaitForEvents(*app, 1).size());
  EXPECT_EQ("(0,)", Unregister(*app, "qz"));
  EXPECT_EQ(0, Host().End(SIGTERM));
  EXPECT_EQ("", Host().Errors());

  StartChannel({{"DLOG_LEVEL", level}});
  broker.Stop();
  EXPECT_TRUE(Host().WaitForError(" E LUMO: lost the connection to "));
  LoseBus();
  EXPECT_EQ(2U, CountOf(" E QIVO_THING: ", Host().Errors()));  // lost, and waited for
}

TEST_F(ChannelSettingsTest, CheckSaysWhatRightSettingsMeanAndConnectsToNothing) {
  Bus().Kill();
  for (const auto& [address, meaning] :
       {std::pair(broker.Address(), broker.Address() + " as tv"),
        std::pair(std::string("mqtts://[::1]"), std::string("mqtts://[::1]:8883 as tv")),
        std::pair(std::string(), std::string("LUMO_BROKER is not set: nothing goes out"))}) {
    channel.Launch({{"LUMO_BROKER", address}}, {"--check", ADC_PLUGIN_FILE});
    EXPECT_EQ(0, Host().Wait());
    EXPECT_EQ("right: " + meaning + "\n", Host().Output());
    EXPECT_EQ("", Host().Errors());
  }
  EXPECT_TRUE(cloud.Received("status").empty());
  EXPECT_EQ("", Setting(kStatusKey));
  Bus().Start();
}

// Whoever runs the tests may have settings of a channel of their own.
TEST_F(ChannelSettingsTest, TheHostOfATestHasNoSettingOfWhoeverRunsIt) {
  setenv("LUMO_HEALTH_INTERVAL_MS", "wrong", 1);
  channel.Launch({}, {"--check", ADC_PLUGIN_FILE});
  unsetenv("LUMO_HEALTH_INTERVAL_MS");
  EXPECT_EQ(0, Host().Wait()) << Host().Errors();
}

TEST_F(ChannelSettingsTest, ASettingThatBecomesWrongWhileTheBusIsAwayEndsTheHostWith1) {
  const std::string password = Folder().Write("password", "secret");
  StartChannel({{"LUMO_BROKER_USER", "me"}, {"LUMO_BROKER_PASSWORD_FILE", password}});
  LoseBus();
  std::filesystem::remove(password);
  Bus().Start();
  EXPECT_EQ(1, Host().Wait());
  EXPECT_EQ(1U, CountOf("qivo-thing: LUMO_BROKER_PASSWORD_FILE: cannot read ", Host().Errors()));
}

TEST_F(ChannelSettingsTest, AnotherClientWithTheThingsIdIsNamedInTheLog) {
  NOT_WITH_EJABBERD("it gives a reason, and the line is for a broker that gives none");
  StartChannel();
  MqttPeer::Options options;
  options.id = "tv:appdatachannel";
  const MqttPeer other(broker.Port(), options);
  // This broker gives no reason.
  EXPECT_TRUE(Host().WaitForError(
      ": the broker closed the connection again: is LUMO_THING_ID unique?; next attempt in "));
}

}  // namespace
