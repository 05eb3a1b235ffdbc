// The example Kubernetes manifests under deploy/kubernetes: every document
// valid YAML, and the replicas set up as the README's "Running many" says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Gt;
using ::testing::IsEmpty;

const fs::path kManifests = fs::path(DEPLOY_DIR) / "kubernetes";

// Every document of every manifest, by kind; a file that is not YAML fails the test.
std::map<std::string, std::vector<YAML::Node>> DocumentsByKind() {
  std::map<std::string, std::vector<YAML::Node>> kinds;
  for (const fs::directory_entry& entry : fs::directory_iterator(kManifests)) {
    if (entry.path().extension() != ".yaml") continue;
    std::vector<YAML::Node> documents;
    try {
      documents = YAML::LoadAllFromFile(entry.path().string());
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << entry.path() << ": " << e.what();
      continue;
    }
    for (const YAML::Node& document : documents) {
      EXPECT_TRUE(document["apiVersion"] && document["kind"])
          << entry.path() << ": a document without apiVersion or kind";
      if (document["kind"]) kinds[document["kind"].as<std::string>()].push_back(document);
    }
  }
  return kinds;
}

// The setting names the program knows, as `echo --format env` prints them.
std::set<std::string> SettingVariables() {
  testsupport::ProcessOptions options;
  options.args = {"--config", "/nonexistent/config.json", "echo", "--format", "env"};
  options.env["TESSARONYX_PLUGIN_ORACLE_LOG_PATH"] = (fs::temp_directory_path() / "kubernetes-test.log").string();
  const testsupport::ProcessResult result = testsupport::RunProgram(DATABASE_ORACLE_BINARY, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::set<std::string> names;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("TESSARONYX_PLUGIN_ORACLE_")) names.insert(line.substr(0, line.find('=')));
  }
  return names;
}

class KubernetesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kinds_["Deployment"].size(), 1u);
    ASSERT_EQ(kinds_["Service"].size(), 1u);
    ASSERT_EQ(Pod()["containers"].size(), 1u);
    for (const YAML::Node& variable : Container()["env"]) {
      env_.emplace(variable["name"].as<std::string>(), variable);
    }
  }

  YAML::Node Deployment() const { return kinds_.at("Deployment").front(); }
  YAML::Node Pod() const { return Deployment()["spec"]["template"]["spec"]; }
  YAML::Node Container() const { return Pod()["containers"][0]; }

  std::map<std::string, std::vector<YAML::Node>> kinds_ = DocumentsByKind();
  std::map<std::string, YAML::Node> env_;
};

TEST_F(KubernetesTest, ThreeReplicasEachRegisteringItsOwnAddress) {
  EXPECT_EQ(Deployment()["spec"]["replicas"].as<int>(), 3);
  ASSERT_TRUE(env_.count("POD_IP"));
  EXPECT_EQ(env_["POD_IP"]["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(), "status.podIP");
  EXPECT_EQ(env_["TESSARONYX_PLUGIN_ORACLE_MODULE_BACK_URL"]["value"].as<std::string>(), "http://$(POD_IP):6054");
  // Listens on every interface: an empty value, not a missing one.
  ASSERT_TRUE(env_.count("TESSARONYX_PLUGIN_ORACLE_HTTP_HOST"));
  EXPECT_EQ(env_["TESSARONYX_PLUGIN_ORACLE_HTTP_HOST"]["value"].as<std::string>("absent"), "");
  EXPECT_EQ(Container()["ports"][0]["containerPort"].as<int>(), 6054);
}

TEST_F(KubernetesTest, EverySettingVariableIsOneTheProgramKnows) {
  const std::set<std::string> known = SettingVariables();
  ASSERT_THAT(known, Contains("TESSARONYX_PLUGIN_ORACLE_MODULE_BACK_URL"));
  std::vector<std::string> unknown;
  for (const auto& [name, variable] : env_) {
    if (name.starts_with("TESSARONYX_PLUGIN_ORACLE_") && !known.count(name)) unknown.push_back(name);
  }
  EXPECT_THAT(unknown, IsEmpty());
}

TEST_F(KubernetesTest, TheBrokerPasswordComesFromASecretAndNoSecretIsWrittenOut) {
  ASSERT_TRUE(env_.count("TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PASSWORD")) << "the broker password is not set";
  const YAML::Node password = env_.at("TESSARONYX_PLUGIN_ORACLE_RABBIT_MQ_PASSWORD");
  EXPECT_FALSE(password["value"]);
  EXPECT_TRUE(password["valueFrom"]["secretKeyRef"]["name"]);
  EXPECT_TRUE(password["valueFrom"]["secretKeyRef"]["key"]);
  EXPECT_FALSE(kinds_.count("Secret")) << "a Secret's value in an example manifest is a secret in clear";
}

TEST_F(KubernetesTest, ReadinessEndsWithTheStopAndLivenessWithTheProcess) {
  EXPECT_EQ(Container()["readinessProbe"]["httpGet"]["path"].as<std::string>(""), "/api/ready");
  EXPECT_EQ(Container()["livenessProbe"]["httpGet"]["path"].as<std::string>(""), "/api/health-check");
}

// The grace period holds the service's whole stop: the registration (10 s),
// the delay while callers learn of it (+1), the answers in progress (+2 to
// cancel what is left) and the last log lines (10 s).
TEST_F(KubernetesTest, TheGracePeriodHoldsTheWholeStop) {
  auto seconds = [&](const std::string& name) {
    EXPECT_TRUE(env_.count(name)) << name << " is not set";
    return env_.count(name) ? std::stoi(env_.at(name)["value"].as<std::string>("0")) : 0;
  };
  const int budget =
      10 + seconds("TESSARONYX_PLUGIN_ORACLE_STOP_DELAY") + 1 + seconds("TESSARONYX_PLUGIN_ORACLE_STOP_TIMEOUT") + 2 + 10;
  EXPECT_THAT(Pod()["terminationGracePeriodSeconds"].as<int>(), Gt(budget));
  EXPECT_FALSE(Container()["lifecycle"]["preStop"]) << "the service's own stop delay does what a pause would";
}

TEST_F(KubernetesTest, PrometheusScrapesTheExposition) {
  const YAML::Node annotations = Deployment()["spec"]["template"]["metadata"]["annotations"];
  EXPECT_EQ(annotations["prometheus.io/scrape"].as<std::string>(""), "true");
  EXPECT_EQ(annotations["prometheus.io/path"].as<std::string>(""), "/metrics_v2");
  EXPECT_EQ(annotations["prometheus.io/port"].as<std::string>(""), "6054");
}

TEST_F(KubernetesTest, ResourcesAreRequestedAndLimited) {
  for (const char* bound : {"requests", "limits"}) {
    for (const char* resource : {"cpu", "memory"}) {
      EXPECT_TRUE(Container()["resources"][bound][resource]) << bound << "." << resource;
    }
  }
}

TEST_F(KubernetesTest, TheServiceSelectsThePodsOnTheirPort) {
  const YAML::Node service = kinds_["Service"].front();
  const YAML::Node labels = Deployment()["spec"]["template"]["metadata"]["labels"];
  for (const auto& selector : service["spec"]["selector"]) {
    EXPECT_EQ(labels[selector.first.as<std::string>()].as<std::string>(""), selector.second.as<std::string>());
  }
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"].as<std::string>(),
            Container()["ports"][0]["name"].as<std::string>());
}

}  // namespace
