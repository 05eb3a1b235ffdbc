// The example Kubernetes manifests under deploy/kubernetes: every document
// valid YAML, the replicas set up as the README's "Running many" says, locked
// down, and scraped under the job the alert rules select.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Lt;

// Cross-checks the deployment files against each other, the README and the program, without
// contacting a cluster. The fixture parses the manifests anew for every test and groups their
// documents by kind; its SetUp then insists on one document of each kind the tests read and on a
// single container, and only after that may a test take the first entry. The accessors walk down
// from the Deployment, and the tests compare what they find with the Service, the monitor, the
// alert rules or the README. One test also runs the program itself to learn its setting names.
const fs::path kManifests = fs::path(DEPLOY_DIR) / "kubernetes";
const fs::path kRules = fs::path(DEPLOY_DIR) / "prometheus" / "database-oracle.rules.yml";
const fs::path kReadme = fs::path(DEPLOY_DIR).parent_path() / "README.md";

// Every document of every manifest, by kind; a file that is not YAML fails the test.
std::map<std::string, std::vector<YAML::Node>> DocumentsByKind() {
  std::map<std::string, std::vector<YAML::Node>> kinds;
  for (const fs::directory_entry& entry : fs::directory_iterator(kManifests)) {
    // The comparison is exact and the iteration does not descend, so a .yml file or a manifest in
    // a subfolder is not read.
    if (entry.path().extension() != ".yaml") continue;
    std::vector<YAML::Node> documents;
    try {
      documents = YAML::LoadAllFromFile(entry.path().string());
    } catch (const YAML::Exception& e) {
      // A non-fatal failure: the remaining files are still loaded, and one run names each broken
      // file.
      ADD_FAILURE() << entry.path() << ": " << e.what();
      continue;
    }
    for (const YAML::Node& document : documents) {
      // The node is const, so looking up a missing key gives a node that tests false and adds
      // nothing to the document.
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
  // The configuration path is one not expected to exist, and the run must still exit with 0.
  options.args = {"--config", "/nonexistent/config.json", "echo", "--format", "env"};
  options.env["TESSARONYX_PLUGIN_ORACLE_LOG_PATH"] = (fs::temp_directory_path() / "kubernetes-test.log").string();
  const testsupport::ProcessResult result = testsupport::RunProgram(DATABASE_ORACLE_BINARY, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::set<std::string> names;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    // A line NAME=value is cut before the first '='; with no '=' the whole line is taken. Output
    // without the prefix is skipped.
    if (line.starts_with("TESSARONYX_PLUGIN_ORACLE_")) names.insert(line.substr(0, line.find('=')));
  }
  return names;
}

// The jobs whose `up` the alert rules select: up{job="..."}.
std::set<std::string> JobsTheRulesSelect() {
  // Takes equality matchers only: up{env="x",job="db"} == 0 yields db, while job=~"db" or
  // job!="db" yields nothing. The word boundary keeps a metric such as group_up from matching.
  static const std::regex kUpOfJob(R"re(\bup\s*\{[^}]*\bjob\s*=\s*"([^"]*)")re");
  std::set<std::string> jobs;
  for (const YAML::Node& group : YAML::LoadFile(kRules.string())["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      const std::string expr = rule["expr"].as<std::string>();
      for (std::sregex_iterator it(expr.begin(), expr.end(), kUpOfJob), end; it != end; ++it) {
        // A set, so several rules on the same job count once, which the comparison with a single
        // job relies on.
        jobs.insert((*it)[1].str());
      }
    }
  }
  return jobs;
}

// A file that cannot be opened gives an empty string, so the substring checks on it fail.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KubernetesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Indexing creates an empty list for a missing kind, so the check reports a size of 0. A fatal
    // failure here keeps the test body from running, which is what makes front() and at() in the
    // bodies and accessors valid. The kind Secret must not be indexed this way: a later test
    // counts on its key being absent.
    ASSERT_EQ(kinds_["Deployment"].size(), 1u);
    ASSERT_EQ(kinds_["Service"].size(), 1u);
    ASSERT_EQ(kinds_["PodMonitor"].size(), 1u);
    ASSERT_EQ(kinds_["PodDisruptionBudget"].size(), 1u);
    ASSERT_EQ(Pod()["containers"].size(), 1u);
    for (const YAML::Node& variable : Container()["env"]) {
      // When a name occurs twice, emplace keeps the first entry.
      env_.emplace(variable["name"].as<std::string>(), variable);
    }
  }

  YAML::Node Deployment() const { return kinds_.at("Deployment").front(); }
  YAML::Node PodLabels() const { return Deployment()["spec"]["template"]["metadata"]["labels"]; }
  YAML::Node Pod() const { return Deployment()["spec"]["template"]["spec"]; }
  YAML::Node Container() const { return Pod()["containers"][0]; }

  // Every label of a matchLabels selector is one of the pods' labels, with its value.
  void ExpectSelectsThePods(const YAML::Node& match_labels, const std::string& what) const {
    // Without this check an empty selector would pass, as the loop below would compare nothing.
    ASSERT_TRUE(match_labels && match_labels.size() > 0) << what << " selects nothing";
    for (const auto& label : match_labels) {
      // A label the pods lack reads as "" and fails the comparison instead of throwing. The pods
      // may carry further labels.
      EXPECT_EQ(PodLabels()[label.first.as<std::string>()].as<std::string>(""), label.second.as<std::string>())
          << what << " selects " << label.first.as<std::string>();
    }
  }

  // A security setting of the container, or of the pod when the container has none.
  YAML::Node Secured(const std::string& key) const {
    // Presence decides, not the value: runAsNonRoot: false on the container wins over true on the
    // pod, as it does in Kubernetes.
    const YAML::Node own = Container()["securityContext"][key];
    return own ? own : Pod()["securityContext"][key];
  }

  std::map<std::string, std::vector<YAML::Node>> kinds_ = DocumentsByKind();
  std::map<std::string, YAML::Node> env_;
};

TEST_F(KubernetesTest, ThreeReplicasEachRegisteringItsOwnAddress) {
  EXPECT_EQ(Deployment()["spec"]["replicas"].as<int>(), 3);
  ASSERT_TRUE(env_.count("POD_IP"));
  EXPECT_EQ(env_["POD_IP"]["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>(), "status.podIP");
  // Compared unexpanded; Kubernetes puts the address in when it starts the container. The port has
  // to agree with containerPort, checked below.
  EXPECT_EQ(env_["TESSARONYX_PLUGIN_ORACLE_MODULE_BACK_URL"]["value"].as<std::string>(), "http://$(POD_IP):6054");
  // Listens on every interface: an empty value, not a missing one.
  ASSERT_TRUE(env_.count("TESSARONYX_PLUGIN_ORACLE_HTTP_HOST"));
  EXPECT_EQ(env_["TESSARONYX_PLUGIN_ORACLE_HTTP_HOST"]["value"].as<std::string>("absent"), "");
  EXPECT_EQ(Container()["ports"][0]["containerPort"].as<int>(), 6054);
}

TEST_F(KubernetesTest, EverySettingVariableIsOneTheProgramKnows) {
  const std::set<std::string> known = SettingVariables();
  // Stops here when echo printed no usable list, instead of reporting each variable as unknown.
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
  // A literal value would put the password in the manifest.
  EXPECT_FALSE(password["value"]);
  EXPECT_TRUE(password["valueFrom"]["secretKeyRef"]["name"]);
  EXPECT_TRUE(password["valueFrom"]["secretKeyRef"]["key"]);
  EXPECT_FALSE(kinds_.count("Secret")) << "a Secret's value in an example manifest is a secret in clear";
}

TEST_F(KubernetesTest, ReadinessEndsWithTheStopAndLivenessWithTheProcess) {
  // A failing readiness probe takes the pod out of the Service, a failing liveness probe restarts
  // the container, so the two need different paths.
  EXPECT_EQ(Container()["readinessProbe"]["httpGet"]["path"].as<std::string>(""), "/api/ready");
  EXPECT_EQ(Container()["livenessProbe"]["httpGet"]["path"].as<std::string>(""), "/api/health-check");
}

// The grace period holds the service's whole stop: the registration (10 s),
// the delay while callers learn of it (+1), the answers in progress (+2 to
// cancel what is left) and the last log lines (10 s).
TEST_F(KubernetesTest, TheGracePeriodHoldsTheWholeStop) {
  auto seconds = [&](const std::string& name) {
    EXPECT_TRUE(env_.count(name)) << name << " is not set";
    // A missing variable counts as 0 after the failure is recorded, so the sum can still be
    // formed.
    return env_.count(name) ? std::stoi(env_.at(name)["value"].as<std::string>("0")) : 0;
  };
  // With a delay of 5 and a timeout of 30 this is 10 + 5 + 1 + 30 + 2 + 10 = 58, and the grace
  // period must be at least 59.
  const int budget =
      10 + seconds("TESSARONYX_PLUGIN_ORACLE_STOP_DELAY") + 1 + seconds("TESSARONYX_PLUGIN_ORACLE_STOP_TIMEOUT") + 2 + 10;
  EXPECT_THAT(Pod()["terminationGracePeriodSeconds"].as<int>(), Gt(budget));
  // Kubernetes counts a preStop hook's time against the same grace period.
  EXPECT_FALSE(Container()["lifecycle"]["preStop"]) << "the service's own stop delay does what a pause would";
}

// The PodMonitor scrapes the exposition of every replica under the job the
// alert rules select; no annotation scrapes it a second time under another.
TEST_F(KubernetesTest, PrometheusScrapesTheExpositionUnderTheJobTheRulesSelect) {
  const YAML::Node monitor = kinds_["PodMonitor"].front()["spec"];
  ExpectSelectsThePods(monitor["selector"]["matchLabels"], "the PodMonitor");
  ASSERT_EQ(monitor["podMetricsEndpoints"].size(), 1u);
  const YAML::Node endpoint = monitor["podMetricsEndpoints"][0];
  // A PodMonitor refers to the port by its name, not its number.
  EXPECT_EQ(endpoint["port"].as<std::string>(""), Container()["ports"][0]["name"].as<std::string>());
  EXPECT_EQ(endpoint["path"].as<std::string>(""), "/metrics_v2");

  const std::string job_label = monitor["jobLabel"].as<std::string>("");
  ASSERT_FALSE(job_label.empty()) << "without jobLabel the job is <namespace>/<PodMonitor name>";
  // jobLabel holds the name of a pod label, and that label's value becomes the job: jobLabel: app
  // with app: db gives job="db".
  const std::string job = PodLabels()[job_label].as<std::string>("");
  // Exactly one job: a rule that selects another one fails here too.
  EXPECT_THAT(JobsTheRulesSelect(), ElementsAre(job));

  const YAML::Node annotations = Deployment()["spec"]["template"]["metadata"]["annotations"];
  EXPECT_FALSE(annotations && annotations["prometheus.io/scrape"]);
}

// Evictions take one replica at a time, and the replicas spread over nodes.
TEST_F(KubernetesTest, DisruptionsAndFailuresOfANodeLeaveReplicasServing) {
  const YAML::Node budget = kinds_["PodDisruptionBudget"].front()["spec"];
  ExpectSelectsThePods(budget["selector"]["matchLabels"], "the PodDisruptionBudget");
  const int replicas = Deployment()["spec"]["replicas"].as<int>();
  // Either form may be used; with 3 replicas, maxUnavailable 1 and minAvailable 2 allow the same
  // single eviction. A minAvailable of 3 would block them all.
  if (budget["maxUnavailable"]) {
    EXPECT_EQ(budget["maxUnavailable"].as<int>(), 1);
  } else {
    EXPECT_THAT(budget["minAvailable"].as<int>(0), Lt(replicas));
    EXPECT_EQ(budget["minAvailable"].as<int>(0), replicas - 1);
  }

  std::set<std::string> keys;
  for (const YAML::Node& spread : Pod()["topologySpreadConstraints"]) {
    keys.insert(spread["topologyKey"].as<std::string>());
    ExpectSelectsThePods(spread["labelSelector"]["matchLabels"], "a topology spread constraint");
  }
  // With no constraint at all the set is empty and this fails.
  EXPECT_THAT(keys, Contains("kubernetes.io/hostname"));
}

TEST_F(KubernetesTest, ThePodIsLockedDown) {
  // The fallbacks in this test stand for an omitted setting: true here, as Kubernetes mounts the
  // token unless told otherwise, so leaving the line out fails.
  EXPECT_FALSE(Pod()["automountServiceAccountToken"].as<bool>(true)) << "the service calls no Kubernetes API";
  EXPECT_TRUE(Secured("runAsNonRoot").as<bool>(false));
  EXPECT_THAT(Secured("runAsUser").as<int>(0), Gt(0));
  EXPECT_EQ(Secured("seccompProfile")["type"].as<std::string>(""), "RuntimeDefault");
  // These settings exist only on a container, so they are read directly and not through Secured.
  const YAML::Node container = Container()["securityContext"];
  EXPECT_FALSE(container["allowPrivilegeEscalation"].as<bool>(true));
  EXPECT_FALSE(container["privileged"].as<bool>(false));
  EXPECT_TRUE(container["readOnlyRootFilesystem"].as<bool>(false));
  ASSERT_EQ(container["capabilities"]["drop"].size(), 1u);
  EXPECT_EQ(container["capabilities"]["drop"][0].as<std::string>(), "ALL");
  EXPECT_FALSE(container["capabilities"]["add"]);
}

// On a read-only root, the log file's folder and /tmp (the ODBC drivers'
// small files) are volumes of their own.
TEST_F(KubernetesTest, EveryFolderItWritesIsAVolume) {
  std::set<std::string> mounted;
  for (const YAML::Node& mount : Container()["volumeMounts"]) mounted.insert(mount["mountPath"].as<std::string>());
  ASSERT_TRUE(env_.count("TESSARONYX_PLUGIN_ORACLE_LOG_PATH"));
  const fs::path log = env_.at("TESSARONYX_PLUGIN_ORACLE_LOG_PATH")["value"].as<std::string>();
  // The path must match exactly: for /data/logs/a.log a mount at /data/logs passes, one at /data
  // does not.
  EXPECT_THAT(mounted, Contains(log.parent_path().string()));
  EXPECT_THAT(mounted, Contains("/tmp"));
}

// The database sees each replica's sessions, the surge replica's of a
// rollout included; the README's sizing gives the same figure.
TEST_F(KubernetesTest, TheReadmesSizingCountsTheSurgeReplica) {
  const int replicas = Deployment()["spec"]["replicas"].as<int>();
  const int surge = Deployment()["spec"]["strategy"]["rollingUpdate"]["maxSurge"].as<int>();
  ASSERT_TRUE(env_.count("TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_OPENED_CONNECTIONS"));
  const int sessions = std::stoi(env_.at("TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_OPENED_CONNECTIONS")["value"].as<std::string>());
  // With 3 replicas, a surge of 1 and 10 connections the text is "(3 + 1) x 10 = 40". It must
  // appear letter for letter in both files, so a change to any of the three numbers means editing
  // both.
  const std::string sizing = "(" + std::to_string(replicas) + " + " + std::to_string(surge) + ") x " +
                             std::to_string(sessions) + " = " + std::to_string((replicas + surge) * sessions);
  EXPECT_THAT(ReadFile(kReadme), HasSubstr(sizing));
  EXPECT_THAT(ReadFile(kManifests / "deployment.yaml"), HasSubstr(sizing));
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
  // A Service's selector is a plain map of labels, with no matchLabels level.
  ExpectSelectsThePods(service["spec"]["selector"], "the Service");
  // The port is matched by name, so a numeric targetPort fails even when the number is right.
  EXPECT_EQ(service["spec"]["ports"][0]["targetPort"].as<std::string>(),
            Container()["ports"][0]["name"].as<std::string>());
}

}  // namespace
